#pragma once

#include <functional>
#include <optional>
#include <string>

#include "persistence/config_store.hpp"
#include "util/json_text.hpp"
#include "util/logging.hpp"

namespace korvane {

struct CloseAllPorts {
  std::function<Json()> mt5_terminals;
  std::function<Json(const Json& cfg)> nt8_terminals;
  std::function<bool(const std::string& terminal_id, const Json& signal)> dispatch_mt5;
  std::function<bool(const std::string& ip, int port, const Json& signal)> dispatch_nt8;
  std::function<void()> clear_positions;
};

// Tells every terminal (or the one named by `only`) to close all of its positions, then
// forgets every tracked position. Answers the per-terminal results. Settings, sizing and
// translation play no part, and a disabled terminal is closed too.
Json execute_close_all(ConfigStore& config, const CloseAllPorts& ports,
                       const std::optional<std::string>& only);

// The instruction that closes every position of a terminal.
Json close_all_signal();

}  // namespace korvane
