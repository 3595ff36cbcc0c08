#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "util/clock.hpp"

namespace korvane::tradingview {

// Which trades were taken already. TradingView tells one trade several times: the order sent,
// its execution received, again after a page reload. The order, execution and position ids
// seen are remembered (the last `capacity`, for the whole process); a trade without an id
// matches one of the same symbol, side and quantity taken within `window`.
class TradeMemory {
 public:
  struct Trade {
    std::string symbol;
    int direction = 0;
    double quantity = 0;
    std::vector<std::string> ids;  // "order:…", "execution:…", "position:…"
  };

  explicit TradeMemory(std::size_t capacity = 4096,
                       std::chrono::milliseconds window = std::chrono::seconds(2));

  // True when `trade` was taken before; remembers it either way. Within the window, two
  // trades of one shape are told apart only by ids of one kind (two orders, two fills).
  bool seen_before(const Trade& trade, clock::TimePoint now);

 private:
  struct Recent {
    std::string shape;  // symbol, side and quantity
    std::vector<std::string> ids;
    clock::TimePoint at;
  };
  void remember_id(const std::string& id);

  std::size_t capacity_;
  std::chrono::milliseconds window_;
  std::deque<std::string> id_order_;  // oldest first, to forget
  std::unordered_set<std::string> ids_;
  std::deque<Recent> recent_;  // within the window, oldest first
};

}  // namespace korvane::tradingview
