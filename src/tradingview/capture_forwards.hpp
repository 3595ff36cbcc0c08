#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "util/clock.hpp"

namespace korvane::tradingview {

// What the TradingView Desktop capture forwarded lately. A Paper Trading trade placed in
// TradingView Desktop is seen by the capture and by the poller; the poller asks this before
// copying, so the trade is copied once.
class CaptureForwards {
 public:
  virtual ~CaptureForwards() = default;
  // Whether the capture forwarded `action` (BUY or SELL) for `symbol` at `since` or later.
  [[nodiscard]] virtual bool entry_forwarded_since(const std::string& symbol,
                                                   const std::string& action,
                                                   clock::TimePoint since) const = 0;
  // Whether the capture forwarded a CLOSE for `symbol` at `since` or later.
  [[nodiscard]] virtual bool close_forwarded_since(const std::string& symbol,
                                                   clock::TimePoint since) const = 0;
};

// The trades the capture forwarded, kept a few minutes. The capture's decoder calls record()
// once it has handed a trade to the fan-out. Symbols compare without their exchange prefix
// and case ("FX:EURUSD" is "eurusd"): the capture strips the prefix, the poller's service
// keeps it.
class RecentCaptureForwards final : public CaptureForwards {
 public:
  void record(const std::string& symbol, const std::string& action, clock::TimePoint at);

  bool entry_forwarded_since(const std::string& symbol, const std::string& action,
                             clock::TimePoint since) const override;
  bool close_forwarded_since(const std::string& symbol, clock::TimePoint since) const override;

 private:
  struct Forward {
    std::string symbol;  // compared form
    std::string action;
    clock::TimePoint at;
  };
  bool forwarded_since(const std::string& symbol, const std::string& action,
                       clock::TimePoint since) const;

  mutable std::mutex mutex_;
  std::deque<Forward> forwards_;
};

// The symbol as the two sources are compared: without an exchange prefix, upper case.
std::string comparable_symbol(const std::string& symbol);

}  // namespace korvane::tradingview
