/*
 * Drops a frame that another page delivered with the same hash and size within kWindow. All of
 * this runs under one mutex, and each other page's copy of a sighting is dropped only once.
 */
#include "tradingview/page_frames.hpp"

#include <functional>

namespace korvane::tradingview {

bool PageFrames::first_sighting(std::string_view payload, std::uint64_t page,
                                Clock::time_point now) {
  const auto hash = std::hash<std::string_view>{}(payload);
  std::lock_guard lock(mutex_);
  // Sightings older than kWindow, or beyond kMaxKept, are removed from the front before matching.
  while (!recent_.empty() && (now - recent_.front().at > kWindow || recent_.size() > kMaxKept)) {
    recent_.pop_front();
  }
  for (auto& seen : recent_) {
    if (seen.hash != hash || seen.size != payload.size() || seen.page == page) continue;
    // A page's second copy of an already absorbed sighting is not dropped; it is recorded as a new
    // sighting.
    if (seen.copied_by.insert(page).second) return false;
  }
  recent_.push_back({hash, payload.size(), page, now, {}});
  return true;
}

}  // namespace korvane::tradingview
