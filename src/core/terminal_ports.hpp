#pragma once

#include <functional>
#include <string>

#include "util/json_text.hpp"

namespace korvane {

// The terminals an order can reach, and how to hand it to each kind: the MT5 registry and
// its file exchange, the NT8 sweep and its line protocol.
struct TerminalPorts {
  std::function<Json()> mt5_terminals;
  std::function<Json(const Json& cfg)> nt8_terminals;
  std::function<bool(const std::string& terminal_id, const Json& signal)> dispatch_mt5;
  std::function<bool(const std::string& ip, int port, const Json& signal)> dispatch_nt8;
};

// Hands `signal` to the connector of the terminal's kind: NT8 ids begin with "nt8_" and are
// reached at their record's `nt8_conn`, every other id is an MT5 terminal. A connector that
// throws (a files folder that cannot be created) counts as a refusal and is logged, so one
// broken terminal never costs the others their order.
bool dispatch_to_terminal(const TerminalPorts& ports, const Json& terminal, const Json& signal);

// Every known terminal: the MT5 registry's list, then the NT8 list, each in its own order.
inline Json all_terminals(const TerminalPorts& ports, const Json& cfg) {
  Json list = ports.mt5_terminals();
  for (const auto& record : ports.nt8_terminals(cfg)) list.push_back(record);
  return list;
}

}  // namespace korvane
