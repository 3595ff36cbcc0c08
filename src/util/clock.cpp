#include "util/clock.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace korvane::clock {
namespace {

// std::localtime shares one buffer; the mutex keeps it whole on both platforms.
std::mutex local_time_mutex;

}  // namespace

TimePoint system_now() {
  return std::chrono::system_clock::now();
}

LocalTime to_local(TimePoint t) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
  auto seconds = micros / 1'000'000;
  auto fraction = micros % 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  const auto tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  {
    std::lock_guard lock(local_time_mutex);
    if (const std::tm* p = std::localtime(&tt)) tm = *p;
  }
  return {
      tm.tm_year + 1900,          tm.tm_mon + 1,       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
      static_cast<int>(fraction), (tm.tm_wday + 6) % 7};
}

TimePoint from_local(int year, int month, int day, int hour, int minute, int second,
                     int microsecond) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  std::time_t tt;
  {
    std::lock_guard lock(local_time_mutex);
    tt = std::mktime(&tm);
  }
  return std::chrono::system_clock::from_time_t(tt) + std::chrono::microseconds(microsecond);
}

std::string iso_local(TimePoint t) {
  const auto lt = to_local(t);
  char buf[40];
  if (lt.microsecond == 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.year, lt.month, lt.day,
                  lt.hour, lt.minute, lt.second);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", lt.year, lt.month, lt.day,
                  lt.hour, lt.minute, lt.second, lt.microsecond);
  }
  return buf;
}

std::string iso_local_millis(TimePoint t) {
  const auto lt = to_local(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", lt.year, lt.month, lt.day,
                lt.hour, lt.minute, lt.second, lt.microsecond / 1000);
  return buf;
}

std::string log_time(TimePoint t) {
  const auto lt = to_local(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03d", lt.year, lt.month, lt.day,
                lt.hour, lt.minute, lt.second, lt.microsecond / 1000);
  return buf;
}

std::string local_date(TimePoint t) {
  const auto lt = to_local(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", lt.year, lt.month, lt.day);
  return buf;
}

std::string file_stamp(TimePoint t) {
  const auto lt = to_local(t);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", lt.year, lt.month, lt.day, lt.hour,
                lt.minute, lt.second);
  return buf;
}

}  // namespace korvane::clock
