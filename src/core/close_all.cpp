/*
 * Builds the close-everything signal and sends it to each listed terminal, skipping offline ones,
 * then updates the tracked positions to match.
 */
#include "core/close_all.hpp"

#include "model/dispatch_result.hpp"
#include "model/signal.hpp"
#include "util/logging.hpp"

namespace korvane {

Json close_all_signal() {
  // An empty symbol with zero values is the CLOSE an Expert Advisor reads as close everything.
  return model::make_signal("CLOSE", "", 0, 0, 0, 0.0, 0.0);
}

Json execute_close_all(const Connectors& connectors, PositionBook& positions,
                       const std::optional<std::string>& only) {
  static const logging::Logger log("korvane.server");
  Json results = Json::array();
  const TerminalListing listed = list_terminals(connectors);
  for (const auto& terminal : listed.terminals) {
    const Json& record = *terminal.record;
    const std::string id = record.value("id", Json("")).get<std::string>();
    if (only && id != *only) continue;
    if (record.value("status", Json("")) == "offline") {
      results.push_back(model::dispatch_skipped(id, "offline"));
      continue;
    }
    const Json signal = close_all_signal();
    // Any hand-over other than refused, including a queued one, counts as closed.
    const bool closed = submit_to(terminal, signal) != Handover::refused;
    results.push_back(model::close_result(id, closed));
    log.info("🔴 CLOSE ALL dispatched to terminal: %s → %s", id, closed ? "OK" : "FAIL");
  }
  if (!only) {
    positions.clear_positions();
    return results;
  }
  // One terminal closed: the positions the others hold stay tracked.
  for (const auto& result : results) {
    // Only terminals that answered closed lose their tracked positions; offline or failed ones
    // keep theirs.
    if (result.value("status", std::string()) == "closed")
      positions.terminal_closed(result.value("terminal", std::string()));
  }
  return results;
}

}  // namespace korvane
