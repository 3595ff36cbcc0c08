#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace korvane::clock {

using TimePoint = std::chrono::system_clock::time_point;

// The source of "now", injected where a test needs to set the time.
using Clock = std::function<TimePoint()>;
TimePoint system_now();

struct LocalTime {
  int year, month, day, hour, minute, second, microsecond;
  int weekday;  // 0 = Monday
};
LocalTime to_local(TimePoint t);
// The instant of a local wall-clock time (tests build their times with it).
TimePoint from_local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                     int microsecond = 0);

// YYYY-MM-DDTHH:MM:SS.ffffff, the fraction left out when it is zero.
std::string iso_local(TimePoint t);
// YYYY-MM-DDTHH:MM:SS.mmm, always three fraction digits (trade-log ts).
std::string iso_local_millis(TimePoint t);
// YYYY-MM-DD HH:MM:SS,mmm (log lines).
std::string log_time(TimePoint t);
// YYYY-MM-DD
std::string local_date(TimePoint t);
// YYYYMMDD-HHMMSS (names of files set aside).
std::string file_stamp(TimePoint t);

inline std::string iso_now() {
  return iso_local(system_now());
}

}  // namespace korvane::clock
