/*
 * Decides whether a trade was seen before, and remembers it either way. A trade counts as seen
 * when it shares an id with any remembered id, at most `capacity` of them. It also counts as seen
 * when a trade within the time window had the same symbol, direction and quantity and their ids do
 * not tell them apart. Calling seen_before() twice with the same trade therefore returns true the
 * second time.
 */
#include "tradingview/trade_memory.hpp"

#include <algorithm>

#include "util/json_text.hpp"

namespace korvane::tradingview {
namespace {

// Matching is by prefix, so "order:" selects "order:12" but not "position:12".
std::vector<std::string> ids_of_kind(const std::vector<std::string>& ids, std::string_view kind) {
  std::vector<std::string> out;
  std::copy_if(ids.begin(), ids.end(), std::back_inserter(out),
               [&](const std::string& id) { return id.starts_with(kind); });
  return out;
}

// Two trades are told apart by their ids when both carry ids of one kind and share none: two
// orders, or two fills. An order and a fill of it carry ids of different kinds.
bool told_apart(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string_view kind : {"order:", "execution:"}) {
    const auto ours = ids_of_kind(a, kind);
    const auto theirs = ids_of_kind(b, kind);
    // A kind missing on either side gives no evidence, so the next kind is tried.
    if (ours.empty() || theirs.empty()) continue;
    const bool shared = std::any_of(ours.begin(), ours.end(), [&](const std::string& id) {
      return std::find(theirs.begin(), theirs.end(), id) != theirs.end();
    });
    if (!shared) return true;
  }
  return false;
}

}  // namespace

TradeMemory::TradeMemory(std::size_t capacity, std::chrono::milliseconds window)
    : capacity_(std::max<std::size_t>(capacity, 1)), window_(window) {}

bool TradeMemory::seen_before(const Trade& trade, clock::TimePoint now) {
  while (!recent_.empty() && now - recent_.front().at > window_) recent_.pop_front();

  bool seen = std::any_of(trade.ids.begin(), trade.ids.end(),
                          [&](const std::string& id) { return ids_.contains(id); });
  const std::string shape =
      trade.symbol + "|" + std::to_string(trade.direction) + "|" + json_text::real(trade.quantity);
  if (!seen) {
    seen = std::any_of(recent_.begin(), recent_.end(), [&](const Recent& r) {
      // Within the window, two BUY 1 EURUSD trades with "order:1" and "execution:9" match, because
      // their ids are of different kinds; with "order:1" and "order:2" they are told apart.
      return r.shape == shape && !told_apart(trade.ids, r.ids);
    });
  }
  // The ids and the shape are recorded even when the trade was already seen, which refreshes it in
  // the window.
  for (const auto& id : trade.ids) remember_id(id);
  recent_.push_back({shape, trade.ids, now});
  // recent_ is bounded by the same capacity as the id set.
  if (recent_.size() > capacity_) recent_.pop_front();
  return seen;
}

void TradeMemory::remember_id(const std::string& id) {
  if (!ids_.insert(id).second) return;
  id_order_.push_back(id);
  if (id_order_.size() > capacity_) {
    ids_.erase(id_order_.front());
    id_order_.pop_front();
  }
}

}  // namespace korvane::tradingview
