/*
 * Stores each price twice, under the symbol as given and under its short form. A lookup tries the
 * full name first, then the short one, and everything runs under one mutex.
 */
#include "tradingview/symbol_prices.hpp"

#include "tradingview/trade_fields.hpp"

namespace korvane::tradingview {

void SymbolPrices::set(const std::string& symbol, double price) {
  const auto ticker = short_symbol(symbol);
  std::lock_guard lock(mutex_);
  for (const auto* key : {&symbol, &ticker}) {
    // At capacity, a name not yet stored evicts the entry at begin() of the unordered_map, which
    // is whichever comes first in hash order.
    if (prices_.size() >= kMaxSymbols && !prices_.contains(*key)) prices_.erase(prices_.begin());
    prices_[*key] = price;
  }
}

std::optional<double> SymbolPrices::get(const std::string& symbol) const {
  std::lock_guard lock(mutex_);
  auto it = prices_.find(symbol);
  // The fallback finds, for example, a price stored under "FX:EURUSD" when asked for
  // "OANDA:EURUSD", through the shared short form "EURUSD".
  if (it == prices_.end()) it = prices_.find(short_symbol(symbol));
  if (it == prices_.end()) return std::nullopt;
  return it->second;
}

double SymbolPrices::cdp_last_price(const std::string& symbol) {
  return get(symbol).value_or(0.0);
}

}  // namespace korvane::tradingview
