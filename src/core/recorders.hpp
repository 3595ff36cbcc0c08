#pragma once

#include <string>
#include <vector>

#include "model/trade_event.hpp"
#include "util/json_text.hpp"

namespace korvane {

// Where the outcome of trading is told: the trade log (the audit trail) and the dashboard's
// live stream. Called from every thread that trades (HTTP workers, CDP sessions, the poller,
// the held-close scan, "mt5-signal-writer", "result-checker") and from the exit's.
class TradeRecorder {
 public:
  virtual ~TradeRecorder() = default;
  virtual void log_event(const std::string& event_type, const TradeEventFields& fields) = 0;
  virtual void push_event(const std::string& event, const Json& body) = 0;
  // False while nobody receives the live stream: a caller may then leave out building an
  // event's body (push_event would drop it).
  [[nodiscard]] virtual bool streaming() const { return true; }
};

// The positions Korvane opened, one per TradingView symbol. Called from the fan-out's and
// close-all's threads (HTTP workers, CDP sessions, the held-close scan).
class PositionBook {
 public:
  virtual ~PositionBook() = default;
  virtual void position_opened(const std::string& symbol, const std::string& side, double sl,
                               double tp, double price,
                               const std::vector<std::string>& terminals) = 0;
  virtual void position_modified(const std::string& symbol, double sl, double tp, double price) = 0;
  virtual void position_closed(const std::string& symbol) = 0;
  virtual void clear_positions() = 0;
  // Close-all reached `terminal`: it holds none of the positions any more.
  virtual void terminal_closed(const std::string& terminal) = 0;
};

// The last prices TradingView showed, for the NT8 basis gap. Until the capture and the Paper
// Trading poller run, no price is known (0.0). Called from the fan-out's threads.
class PriceSources {
 public:
  virtual ~PriceSources() = default;
  virtual double cdp_last_price(const std::string& /*symbol*/) { return 0.0; }
  virtual double poller_last_price(const std::string& /*symbol*/) { return 0.0; }
};

}  // namespace korvane
