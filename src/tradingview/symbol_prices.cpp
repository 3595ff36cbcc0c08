#include "tradingview/symbol_prices.hpp"

#include "tradingview/trade_fields.hpp"

namespace korvane::tradingview {

void SymbolPrices::set(const std::string& short_symbol, double price) {
  std::lock_guard lock(mutex_);
  prices_[short_symbol] = price;
}

std::optional<double> SymbolPrices::get(const std::string& short_symbol) const {
  std::lock_guard lock(mutex_);
  const auto it = prices_.find(short_symbol);
  if (it == prices_.end()) return std::nullopt;
  return it->second;
}

double SymbolPrices::cdp_last_price(const std::string& symbol) {
  return get(short_symbol(symbol)).value_or(0.0);
}

}  // namespace korvane::tradingview
