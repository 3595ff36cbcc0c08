#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/alert_memory.hpp"

namespace korvane {

// Who asked for an order. Each source keeps its own wording in the trade log and on the
// stream, and a few rules of its own (an alert may carry its own lot; a captured exit never
// asks the lot sizer).
enum class OrderSource {
  webhook,   // a TradingView alert posted to POST /webhook
  capture,   // a trade captured from TradingView Desktop
  paper,     // a Paper Trading position, polled
  close_all  // the dashboard's close-all (listing and hand-over only)
};

// The trade log's `source` of a SIGNAL line: "webhook", "tv_cdp", "tv_paper".
const char* trade_log_source(OrderSource source);
// The "signal" event's `source`: "webhook", "tv_cdp", "paper_trading".
const char* stream_source(OrderSource source);

// One order as a source asks for it, before it is planned for each terminal.
struct OrderRequest {
  using SteadyTime = std::chrono::steady_clock::time_point;

  OrderSource source = OrderSource::webhook;
  std::string action;     // BUY, SELL, CLOSE or MODIFY (upper case)
  std::string tv_symbol;  // as the source gave it; empty only for a webhook CLOSE or MODIFY
  double sl = 0, tp = 0, price = 0;
  std::optional<double> lot;            // the alert's own lot (webhook only)
  AlertMemory::Claim* alert = nullptr;  // an alert with an id: told when an order has left
  // When set, only these terminals are meant (the holders of a copy); others are passed over.
  std::optional<std::vector<std::string>> only_terminals;
  // The trader sends a held CLOSE to a terminal that is switched off: the switch is passed by.
  bool override_switch = false;
  SteadyTime received = std::chrono::steady_clock::now();

  [[nodiscard]] bool entry() const { return action == "BUY" || action == "SELL"; }
  [[nodiscard]] bool exit_or_modify() const { return action == "CLOSE" || action == "MODIFY"; }
};

}  // namespace korvane
