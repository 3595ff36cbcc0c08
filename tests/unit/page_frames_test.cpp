/*
 * Checks that PageFrames::first_sighting lets a payload through the first time and drops copies of
 * it seen from other pages within a time window. Repeats from the same page, different text and
 * copies arriving 3001 ms later still pass.
 */
#include "tradingview/page_frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::tradingview {
namespace {

using namespace std::chrono_literals;

TEST(PageFrames, EachOtherPagesCopyOfAFrameIsDroppedOnceWithinTheWindow) {
  struct Sighting {
    std::uint64_t page;
    std::string payload;
    std::chrono::milliseconds at;
    bool passes;
  };
  struct Case {
    const char* name;
    std::vector<Sighting> sightings;
  };
  // In the second case, page 1 is seen twice, at 0 and 5 ms. The copies from page 2 at 10 and 15
  // ms are each dropped against one of those. The third copy, at 20 ms, has nothing left to match,
  // so it passes as a new sighting.
  const Case cases[] = {
      {"a second window's copy",
       {{1, "fill", 0ms, true}, {2, "fill", 10ms, false}, {3, "fill", 20ms, false}}},
      {"one page's repeats are the broker's",
       {{1, "fill", 0ms, true},
        {1, "fill", 5ms, true},
        {2, "fill", 10ms, false},
        {2, "fill", 15ms, false},
        {2, "fill", 20ms, true}}},
      {"both pages' repeats interleaved",
       {{1, "fill", 0ms, true},
        {2, "fill", 1ms, false},
        {2, "fill", 2ms, true},
        {1, "fill", 3ms, false}}},
      {"other text", {{1, "fill A", 0ms, true}, {2, "fill B", 1ms, true}}},
      {"after the window", {{1, "fill", 0ms, true}, {2, "fill", 3001ms, true}}},
  };
  for (const auto& c : cases) {
    PageFrames frames;
    // Starts one hour past the clock's zero point, so every sighting time, and any window reaching
    // back from it, lies after that point.
    const auto start = PageFrames::Clock::time_point{} + 1h;
    for (std::size_t i = 0; i < c.sightings.size(); ++i) {
      const auto& s = c.sightings[i];
      EXPECT_EQ(frames.first_sighting(s.payload, s.page, start + s.at), s.passes)
          << c.name << ", sighting " << i;
    }
  }
}

}  // namespace
}  // namespace korvane::tradingview
