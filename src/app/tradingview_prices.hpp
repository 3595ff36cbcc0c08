#pragma once

#include "core/recorders.hpp"
#include "tradingview/symbol_prices.hpp"
#include "tradingview/tv_poller.hpp"

namespace korvane {

// The last TradingView prices for the NT8 basis gap: the capture's and the Paper Trading
// poller's price maps.
class TradingViewPrices final : public PriceSources {
 public:
  TradingViewPrices(tradingview::SymbolPrices& capture, const tradingview::TvPoller& poller)
      : capture_(capture), poller_(poller) {}

  double cdp_last_price(const std::string& symbol) override {
    return capture_.cdp_last_price(symbol);
  }
  double poller_last_price(const std::string& symbol) override {
    return poller_.get_last_price(symbol);
  }

 private:
  tradingview::SymbolPrices& capture_;
  const tradingview::TvPoller& poller_;
};

}  // namespace korvane
