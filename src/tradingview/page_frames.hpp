#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string_view>

namespace korvane::tradingview {

// The broker's frames as the attached pages receive them. Every TradingView window holds its
// own socket and receives the same updates; a fill that names no id would otherwise be booked
// once per window (and two bookings of one exit read as a reversal). A frame one page hands
// over passes; the same text from each other page within kWindow is its copy and is dropped.
// Frames repeated on one page are the broker's own and all pass.
class PageFrames {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::seconds(3);
  static constexpr std::size_t kMaxKept = 1024;

  // Whether page `page` hands `payload` over, or it is another page's copy.
  bool first_sighting(std::string_view payload, std::uint64_t page,
                      Clock::time_point now = Clock::now());

 private:
  struct Sighting {
    std::size_t hash;
    std::size_t size;
    std::uint64_t page;
    Clock::time_point at;
    std::set<std::uint64_t> copied_by;  // the other pages whose copy was dropped
  };

  std::mutex mutex_;
  std::deque<Sighting> recent_;  // oldest first
};

}  // namespace korvane::tradingview
