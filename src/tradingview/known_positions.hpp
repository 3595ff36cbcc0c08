#pragma once

#include <map>
#include <optional>
#include <string>

namespace korvane::tradingview {

// The positions open in TradingView, as its snapshots and the entries copied tell them, so a
// fill on the opposite side is read as the exit it is (a bracket's stop or target, a close).
class KnownPositions {
 public:
  struct Position {
    int direction = 0;    // +1 long, -1 short
    double quantity = 0;  // 0 when the size is not known
  };

  // What a fill does to the position of its symbol.
  enum class Effect {
    opened,     // no position, or one on the same side: an entry
    flattened,  // the opposite side, as much as was open (or a size not known): a close
    reduced,    // the opposite side, less than was open: nothing to copy
    reversed,   // the opposite side, more than was open: a close, then an entry of the rest
  };
  struct FillResult {
    Effect effect;
    double remainder = 0;  // the new position's size after a reversal
  };

  // Books a fill of `quantity` (0: size not known) on `direction` and says what it did.
  FillResult apply_fill(const std::string& symbol, int direction, double quantity);

  // A snapshot's word on one position: open with this side and size, or flat (quantity 0).
  void set(const std::string& symbol, int direction, double quantity);
  void forget(const std::string& symbol);
  [[nodiscard]] std::optional<Position> find(const std::string& symbol) const;

 private:
  std::map<std::string, Position> positions_;
};

}  // namespace korvane::tradingview
