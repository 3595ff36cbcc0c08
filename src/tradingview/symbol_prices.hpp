#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/recorders.hpp"

namespace korvane::tradingview {

// The last price TradingView showed for each symbol, under the symbol as it came (with its
// exchange) and under its short form (the last exchange seen wins there). The capture writes
// it from quotes and trades; the fan-out reads it for NT8 orders. Holds at most kMaxSymbols
// names: a page that names endless symbols pushes older ones out.
class SymbolPrices : public PriceSources {
 public:
  static constexpr std::size_t kMaxSymbols = 4096;

  void set(const std::string& symbol, double price);
  // The price of `symbol` as written, else of its short form.
  [[nodiscard]] std::optional<double> get(const std::string& symbol) const;

  // get(), 0.0 when none is known.
  double cdp_last_price(const std::string& symbol) override;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, double> prices_;
};

}  // namespace korvane::tradingview
