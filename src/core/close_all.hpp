#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/terminal_ports.hpp"
#include "persistence/config_store.hpp"
#include "util/json_text.hpp"
#include "util/logging.hpp"

namespace korvane {

struct CloseAllPorts {
  TerminalPorts terminals;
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
