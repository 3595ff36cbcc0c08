#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvane::tradingview {

// The trader's positions in TradingView, per broker account and symbol with its exchange, as
// the fills and the position snapshots tell them. Fills are booked once each; a snapshot is
// the truth when it disagrees. Not thread-safe: the decoder guards it.
class PositionModel {
 public:
  struct Position {
    std::string account;  // "" when the traffic names none
    std::string symbol;   // with the exchange when any message named it so
    int direction = 0;    // +1 long, -1 short, 0 flat
    double quantity = 0;  // 0 when the size is not known
    int settled = 0;      // the direction the capture last acted on (copied or chose not to)
  };

  // A fill as the traffic tells it: an execution id, else the order's id, quantity and price,
  // make it the same fill when it is told again.
  struct Fill {
    std::string account, symbol;
    int direction = 0;
    double quantity = 0;
    double price = 0;
    std::string execution_id, order_id;
  };

  // At most this many positions and remembered fills; a page naming endless symbols or ids
  // pushes the oldest out.
  static constexpr std::size_t kMaxPositions = 1024;
  static constexpr std::size_t kMaxFills = 8192;

  // The position `account` and `symbol` name: the same symbol, or the same ticker where one
  // side names no exchange; an empty account matches one known account of that symbol.
  // Created flat when none matches; its names gain the exchange or account learnt here.
  Position& position(const std::string& account, const std::string& symbol);
  [[nodiscard]] const Position* find(const std::string& account, const std::string& symbol) const;

  // Books a fill on its position; false when it was booked before (nothing changes).
  bool book(const Fill& fill);

  // A snapshot's word on one position: open on `direction` with `quantity`, or flat.
  void set(Position& position, int direction, double quantity);

  std::vector<Position*> all();
  std::vector<std::string> accounts() const;

 private:
  bool remember(const Fill& fill);
  std::map<std::string, Position>::iterator match(const std::string& account,
                                                  const std::string& symbol);

  std::map<std::string, Position> positions_;  // by account + "|" + symbol
  std::deque<std::string> position_order_;
  std::set<std::string> fills_;  // "execution:<id>" and "order:<id>|<qty>"
  std::map<std::string, std::vector<double>> order_prices_;  // "order:<id>|<qty>" -> prices
  std::deque<std::string> fill_order_;
};

}  // namespace korvane::tradingview
