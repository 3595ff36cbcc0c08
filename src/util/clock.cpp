#include "util/clock.hpp"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace korvane::clock {
namespace {

// std::localtime shares one buffer, and glibc's reads the zone file again on every call (a
// stat of /etc/localtime): the mutex keeps the buffer whole, and the zone's offset is kept
// for the minute it was asked for. It is asked again after a second, so a change of the
// system's zone applies within a second while a burst of conversions reads it once.
std::mutex local_time_mutex;

struct ZoneOffset {
  std::int64_t minute = INT64_MIN;  // the UTC minute it was taken for (offsets change on minutes)
  std::int64_t seconds = 0;         // local minus UTC
  std::chrono::steady_clock::time_point taken;
};
ZoneOffset zone_offset;  // guarded by local_time_mutex

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

std::int64_t offset_at(std::int64_t unix_seconds) {
  const auto minute = floor_div(unix_seconds, 60);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(local_time_mutex);
  if (zone_offset.minute == minute && now - zone_offset.taken < std::chrono::seconds(1)) {
    return zone_offset.seconds;
  }
  const auto tt = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (const std::tm* p = std::localtime(&tt)) tm = *p;
  using namespace std::chrono;
  const auto days = sys_days(year(tm.tm_year + 1900) / month(static_cast<unsigned>(tm.tm_mon + 1)) /
                             day(static_cast<unsigned>(tm.tm_mday)))
                        .time_since_epoch()
                        .count();
  const std::int64_t local_seconds = static_cast<std::int64_t>(days) * 86400 +
                                     std::int64_t{tm.tm_hour} * 3600 +
                                     std::int64_t{tm.tm_min} * 60 + tm.tm_sec;
  zone_offset = {minute, local_seconds - unix_seconds, now};
  return zone_offset.seconds;
}

// Writes `value` (0 <= value < 10^width) with `width` digits, zero-padded.
char* put_digits(char* p, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// "YYYY-MM-DD", then `time_sep` and "HH:MM:SS" when `time_sep` is set: the text printf's
// "%04d-%02d-%02d%c%02d:%02d:%02d" gives, written without it (years outside 0..9999 are left to
// printf).
bool put_date_time(char*& p, const LocalTime& lt, char time_sep) {
  if (lt.year < 0 || lt.year > 9999) return false;
  p = put_digits(p, lt.year, 4);
  *p++ = '-';
  p = put_digits(p, lt.month, 2);
  *p++ = '-';
  p = put_digits(p, lt.day, 2);
  if (time_sep == 0) return true;
  *p++ = time_sep;
  p = put_digits(p, lt.hour, 2);
  *p++ = ':';
  p = put_digits(p, lt.minute, 2);
  *p++ = ':';
  p = put_digits(p, lt.second, 2);
  return true;
}

}  // namespace

TimePoint system_now() {
  return std::chrono::system_clock::now();
}

LocalTime to_local(TimePoint t) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
  const std::int64_t seconds = floor_div(micros, 1'000'000);
  const auto fraction = static_cast<int>(micros - seconds * 1'000'000);
  const std::int64_t local = seconds + offset_at(seconds);
  const std::int64_t days = floor_div(local, 86400);
  const auto in_day = static_cast<int>(local - days * 86400);
  const sys_days date{std::chrono::days(days)};
  const year_month_day ymd(date);
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          in_day / 3600,
          in_day / 60 % 60,
          in_day % 60,
          fraction,
          static_cast<int>(weekday(date).iso_encoding()) - 1};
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
  if (char* p = buf; put_date_time(p, lt, 'T')) {
    if (lt.microsecond != 0) {
      *p++ = '.';
      p = put_digits(p, lt.microsecond, 6);
    }
    return std::string(buf, p);
  }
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
  if (char* p = buf; put_date_time(p, lt, 'T')) {
    *p++ = '.';
    p = put_digits(p, lt.microsecond / 1000, 3);
    return std::string(buf, p);
  }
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
  if (char* p = buf; put_date_time(p, lt, 0)) return std::string(buf, p);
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
