/*
 * Routes one signal through TerminalPorts to the NT8 or MT5 function, chosen by the terminal id's
 * prefix, and turns any thrown exception into a logged false.
 */
#include "core/terminal_ports.hpp"

#include "core/signal_input.hpp"
#include "util/logging.hpp"

namespace korvane {

bool dispatch_to_terminal(const TerminalPorts& ports, const Json& terminal, const Json& signal) {
  static const logging::Logger log("korvane.server");
  const std::string id = terminal.value("id", Json("")).get<std::string>();
  try {
    // Any id without the prefix, including "" from a record lacking an id, goes to MT5.
    if (id.starts_with("nt8_")) {
      const auto [ip, port] = nt8_address(terminal);
      return ports.dispatch_nt8(ip, port, signal);
    }
    return ports.dispatch_mt5(id, signal);
  } catch (const std::exception& e) {
    log.error("Dispatch to terminal %s failed: %s", id, e.what());
    return false;
  }
}

}  // namespace korvane
