#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/recorders.hpp"

namespace korvane::tradingview {

// The last price TradingView showed for each symbol, keyed by the symbol's short form. The
// capture writes it from quotes and trades; the fan-out reads it for NT8 orders.
class SymbolPrices : public PriceSources {
 public:
  void set(const std::string& short_symbol, double price);
  [[nodiscard]] std::optional<double> get(const std::string& short_symbol) const;

  // Looks a symbol up by its short form, as received ("BINANCE:BTCUSDT" finds "BTCUSDT");
  // 0.0 when none is known.
  double cdp_last_price(const std::string& symbol) override;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, double> prices_;
};

}  // namespace korvane::tradingview
