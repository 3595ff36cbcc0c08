#pragma once

#include "core/recorders.hpp"
#include "tradingview/tv_poller.hpp"

namespace korvane {

// The last TradingView prices for the NT8 basis gap: the Paper Trading poller's price map.
class TradingViewPrices final : public PriceSources {
 public:
  explicit TradingViewPrices(const tradingview::TvPoller& poller) : poller_(poller) {}

  double poller_last_price(const std::string& symbol) override {
    return poller_.get_last_price(symbol);
  }

 private:
  const tradingview::TvPoller& poller_;
};

}  // namespace korvane
