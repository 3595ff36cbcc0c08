#include "util/clock.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvane
