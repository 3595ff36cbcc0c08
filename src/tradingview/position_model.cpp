/*
 * Tracks the net position for each account and symbol from booked fills and from snapshot
 * corrections. book() first asks remember() whether the fill is new. position() then finds or
 * creates the entry through match(), and book() updates its direction and quantity. Both positions
 * and remembered fill keys are bounded, and the oldest inserted entry goes first.
 */
#include "tradingview/position_model.hpp"

#include <algorithm>
#include <cmath>

#include "tradingview/trade_fields.hpp"
#include "util/json_text.hpp"

namespace korvane::tradingview {
namespace {

// Quantities come from JSON texts; sizes that differ by less than this are the same.
constexpr double kSameSize = 1e-9;

// A symbol names its exchange when it contains a colon, as in "FX:EURUSD".
bool has_exchange(const std::string& symbol) {
  return symbol.find(':') != std::string::npos;
}

// The same instrument: equal names, or equal tickers where one side names no exchange.
bool same_symbol(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (has_exchange(a) && has_exchange(b)) return false;
  // For example, "FX:EURUSD" matches "EURUSD", but "FX:EURUSD" does not match "OANDA:EURUSD".
  return short_symbol(a) == short_symbol(b);
}

}  // namespace

std::map<std::string, PositionModel::Position>::iterator PositionModel::match(
    const std::string& account, const std::string& symbol) {
  // Fast path on the exact key; only when it misses does the linear scan run.
  const auto exact = positions_.find(account + "|" + symbol);
  if (exact != positions_.end()) return exact;
  auto found = positions_.end();
  for (auto it = positions_.begin(); it != positions_.end(); ++it) {
    const auto& p = it->second;
    // An empty account on either side fits any account.
    const bool account_fits = p.account == account || p.account.empty() || account.empty();
    if (!account_fits || !same_symbol(p.symbol, symbol)) continue;
    // A second candidate makes the match ambiguous, so end() is returned and position() creates a
    // separate entry instead of picking one.
    if (found != positions_.end()) return positions_.end();  // ambiguous: a new one
    found = it;
  }
  return found;
}

PositionModel::Position& PositionModel::position(const std::string& account,
                                                 const std::string& symbol) {
  auto it = match(account, symbol);
  if (it == positions_.end()) {
    // Eviction follows creation order, not last use; each key enters position_order_ once, when
    // its entry is created.
    if (positions_.size() >= kMaxPositions) {
      positions_.erase(position_order_.front());
      position_order_.pop_front();
    }
    const auto key = account + "|" + symbol;
    position_order_.push_back(key);
    // The map key keeps the names given at creation. The upgrades below change the Position's
    // fields but not its key, so a later lookup with the upgraded names goes through the scan.
    return positions_[key] = Position{account, symbol, 0, 0, 0};
  }
  Position& p = it->second;
  if (p.account.empty() && !account.empty()) p.account = account;
  if (!has_exchange(p.symbol) && has_exchange(symbol)) p.symbol = symbol;
  return p;
}

const PositionModel::Position* PositionModel::find(const std::string& account,
                                                   const std::string& symbol) const {
  // The const_cast only lets find() reuse match(), which reads the map without changing it.
  auto* self = const_cast<PositionModel*>(this);
  const auto it = self->match(account, symbol);
  return it == self->positions_.end() ? nullptr : &it->second;
}

bool PositionModel::remember(const Fill& fill) {
  // A key enters fills_ and fill_order_ once; past kMaxFills the oldest key is dropped together
  // with its price list.
  const auto add = [this](const std::string& key) {
    if (!fills_.insert(key).second) return;
    fill_order_.push_back(key);
    if (fill_order_.size() > kMaxFills) {
      fills_.erase(fill_order_.front());
      order_prices_.erase(fill_order_.front());
      fill_order_.pop_front();
    }
  };
  // A known execution id marks a duplicate whatever the order fields say.
  if (!fill.execution_id.empty() && fills_.contains("execution:" + fill.execution_id)) return false;
  std::string order_key;
  if (!fill.order_id.empty()) {
    // The order key combines the id and the quantity, so fills of one order with different sizes
    // are distinct. For example, order 7 filled for 1 and then for 2 gives "order:7|1" and
    // "order:7|2".
    order_key = "order:" + fill.order_id + "|" + json_text::real(fill.quantity);
    auto& prices = order_prices_[order_key];
    // A price known on one side only does not tell two fills apart.
    const bool seen =
        fills_.contains(order_key) && std::any_of(prices.begin(), prices.end(), [&](double price) {
          // A zero price on either side counts as a match. A repeat at price 0 of a fill booked at
          // 1.105 is a duplicate, while fills at 1.105 and 1.106 are two fills.
          return price == 0 || fill.price == 0 || price == fill.price;
        });
    if (seen) return false;
    add(order_key);
    order_prices_[order_key].push_back(fill.price);
  }
  // A fill carrying neither an execution id nor an order id is always booked.
  if (!fill.execution_id.empty()) add("execution:" + fill.execution_id);
  return true;
}

bool PositionModel::book(const Fill& fill) {
  if (!remember(fill)) return false;
  Position& p = position(fill.account, fill.symbol);
  // A flat position takes the fill's direction and size.
  if (p.direction == 0) {
    p.direction = fill.direction;
    p.quantity = fill.quantity;
  } else if (p.direction == fill.direction) {
    // A size not known stays not known.
    p.quantity = p.quantity > 0 && fill.quantity > 0 ? p.quantity + fill.quantity : 0;
  } else if (fill.quantity <= 0 || p.quantity <= 0 ||
             std::fabs(fill.quantity - p.quantity) < kSameSize) {
    p.direction = 0;
    p.quantity = 0;
  } else if (fill.quantity < p.quantity) {
    // Long 5 and a sell of 2 leaves long 3.
    p.quantity -= fill.quantity;
  } else {
    // A reversal: long 2 and a sell of 5 gives short 3.
    p.direction = fill.direction;
    p.quantity = fill.quantity - p.quantity;
  }
  return true;
}

void PositionModel::set(Position& position, int direction, double quantity) {
  position.direction = direction;
  // Flat always forces the quantity to 0, whatever was passed in.
  position.quantity = direction == 0 ? 0 : quantity;
}

std::vector<PositionModel::Position*> PositionModel::all() {
  std::vector<Position*> out;
  // Each pointer stays valid until position() evicts that entry.
  for (auto& [key, p] : positions_) out.push_back(&p);
  return out;
}

std::vector<std::string> PositionModel::accounts() const {
  // The std::set yields each account once, in sorted order; positions without an account are left
  // out.
  std::set<std::string> seen;
  for (const auto& [key, p] : positions_) {
    if (!p.account.empty()) seen.insert(p.account);
  }
  return {seen.begin(), seen.end()};
}

}  // namespace korvane::tradingview
