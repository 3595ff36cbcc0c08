/*
 * Routes one signal through the Terminals interface by id prefix and reports a Handover. The NT8
 * bool maps to sent or refused, and the MT5 result is passed through with `later`. all_terminals
 * joins the two lists, MT5 first.
 */
#include "core/terminals.hpp"

#include "core/signal_input.hpp"
#include "util/logging.hpp"

namespace korvane {

Handover dispatch_to_terminal(Terminals& terminals, const Json& terminal, const Json& signal,
                              WrittenLater later) {
  static const logging::Logger log("korvane.server");
  const std::string id = terminal.value("id", Json("")).get<std::string>();
  try {
    if (id.starts_with("nt8_")) {
      const auto [ip, port] = nt8_address(terminal);
      // NT8 has no queued write, so `later` is never used for it.
      return terminals.dispatch_nt8(ip, port, signal) ? Handover::sent : Handover::refused;
    }
    // `later` is moved into the MT5 call, the only one that can report a write that happens later.
    return terminals.dispatch_mt5(id, signal, std::move(later));
  } catch (const std::exception& e) {
    log.error("Dispatch to terminal %s failed: %s", id, e.what());
    return Handover::refused;
  }
}

Json all_terminals(Terminals& terminals) {
  Json list = terminals.mt5_terminals();
  // The NT8 records are moved, not copied, onto the end of the MT5 list.
  for (auto& record : terminals.nt8_terminals()) list.push_back(std::move(record));
  return list;
}

}  // namespace korvane
