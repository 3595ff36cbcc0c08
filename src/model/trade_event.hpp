#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json_text.hpp"

namespace korvane {

// The optional members of one trade-log event, set in a chain:
//   TradeEventFields().set_source("webhook").set_action("BUY").set_symbol("BTCUSD").set_sl(sl)
// Numbers are JSON values so that each keeps its kind on the line (a real 95000.0, an
// integer 3).
struct TradeEventFields {
  std::string source = "korvane";
  std::string action;
  std::string symbol;
  Json lot = 0;
  Json sl = 0;
  Json tp = 0;
  Json ticket = 0;
  Json profit = 0;
  std::optional<bool> success;
  Json account = "";  // text; a captured trade's login keeps the kind the terminal reported
  std::string server;
  std::string error;
  Json details;  // an object, or null for none

  TradeEventFields& set_source(std::string v) { return source = std::move(v), *this; }
  TradeEventFields& set_action(std::string v) { return action = std::move(v), *this; }
  TradeEventFields& set_symbol(std::string v) { return symbol = std::move(v), *this; }
  TradeEventFields& set_lot(Json v) { return lot = std::move(v), *this; }
  TradeEventFields& set_sl(Json v) { return sl = std::move(v), *this; }
  TradeEventFields& set_tp(Json v) { return tp = std::move(v), *this; }
  TradeEventFields& set_ticket(Json v) { return ticket = std::move(v), *this; }
  TradeEventFields& set_profit(Json v) { return profit = std::move(v), *this; }
  TradeEventFields& set_success(bool v) { return success = v, *this; }
  TradeEventFields& set_account(Json v) { return account = std::move(v), *this; }
  TradeEventFields& set_server(std::string v) { return server = std::move(v), *this; }
  TradeEventFields& set_error(std::string v) { return error = std::move(v), *this; }
  TradeEventFields& set_details(Json v) { return details = std::move(v), *this; }
};

// One TradeEvent: ts and event first, then the members in the log's order, leaving out every
// member whose value is 0, 0.0, "", null, false or an empty object.
Json make_trade_event(const std::string& ts, const std::string& event_type,
                      const TradeEventFields& fields);

// The same event as its trade-log line (json_text::line of make_trade_event), written
// straight into text.
std::string trade_event_line(std::string_view ts, std::string_view event_type,
                             const TradeEventFields& fields);

}  // namespace korvane
