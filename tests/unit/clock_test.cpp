#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <vector>

namespace korvane {
namespace {

TEST(Clock, TheThreeForms) {
  const auto t = clock::from_local(2025, 3, 4, 9, 15, 2, 118000);
  EXPECT_EQ(clock::log_time(t), "2025-03-04 09:15:02,118");
  EXPECT_EQ(clock::iso_local(t), "2025-03-04T09:15:02.118000");
  EXPECT_EQ(clock::iso_local_millis(t), "2025-03-04T09:15:02.118");
  EXPECT_EQ(clock::local_date(t), "2025-03-04");
  EXPECT_EQ(clock::file_stamp(t), "20250304-091502");

  const auto whole = clock::from_local(2026, 1, 2, 23, 59, 59);
  EXPECT_EQ(clock::iso_local(whole), "2026-01-02T23:59:59");  // no fraction when zero
  EXPECT_EQ(clock::iso_local_millis(whole), "2026-01-02T23:59:59.000");
  EXPECT_EQ(clock::to_local(whole).weekday, 4);  // a Friday
}

// Conversions keep the zone's offset for the minute asked: across years, days, DST changes of
// the machine's zone and times before 1970, they give what the C library gives.
TEST(Clock, LocalFieldsMatchTheCLibraryAcrossTheYears) {
  const std::int64_t start = -86400LL * 400;  // 1968-11-27
  for (std::int64_t s = start; s < start + 86400LL * 366 * 60; s += 86400LL * 3 + 3607) {
    for (const std::int64_t step : {0, 1, 59, 60}) {
      const auto tt = static_cast<std::time_t>(s + step);
      const std::tm* expected = std::localtime(&tt);
      if (!expected) continue;  // before the C library's range
      const auto local = clock::to_local(std::chrono::system_clock::from_time_t(tt) +
                                         std::chrono::microseconds(250));
      ASSERT_EQ((std::vector<int>{local.year, local.month, local.day, local.hour, local.minute,
                                  local.second, local.weekday, local.microsecond}),
                (std::vector<int>{expected->tm_year + 1900, expected->tm_mon + 1, expected->tm_mday,
                                  expected->tm_hour, expected->tm_min, expected->tm_sec,
                                  (expected->tm_wday + 6) % 7, 250}))
          << "at " << tt;
    }
  }
}

}  // namespace
}  // namespace korvane
