#pragma once

#include <memory>
#include <string>

#include "model/handover.hpp"
#include "util/json_text.hpp"

namespace korvane {

// What the fan-out and close-all need of the terminals: the MT5 registry and its file
// exchange, the NT8 sweep and its line protocol. Called from HTTP workers, CDP sessions, the
// poller and the held-close scan at once; the connectors keep each terminal's signals in order.
class Terminals {
 public:
  virtual ~Terminals() = default;

  // TerminalRecords, each list in its own order.
  virtual Json mt5_terminals() = 0;
  virtual Json nt8_terminals() = 0;
  // The same lists shared and read-only, for the fan-out: a connector that keeps its list
  // hands it out without a copy (an NT8 record's `last_seen` may then be its last sweep's).
  virtual std::shared_ptr<const Json> mt5_list() {
    return std::make_shared<const Json>(mt5_terminals());
  }
  virtual std::shared_ptr<const Json> nt8_list() {
    return std::make_shared<const Json>(nt8_terminals());
  }

  // Hand one Signal over. A queued MT5 signal's write is told to `later`.
  [[nodiscard]] virtual Handover dispatch_mt5(const std::string& terminal_id, const Json& signal,
                                              WrittenLater later) = 0;
  [[nodiscard]] virtual bool dispatch_nt8(const std::string& ip, int port, const Json& signal) = 0;

  // What `terminal` would receive for `signal` (a dry run): the MT5 file or the NT8 line.
  virtual std::string preview_text(const Json& terminal, const Json& signal) = 0;
};

// Hands `signal` to the connector of the terminal's kind: NT8 ids begin with "nt8_" and are
// reached at their record's `nt8_conn`, every other id is an MT5 terminal. A connector that
// throws (a files folder that cannot be created) counts as a refusal and is logged, so one
// broken terminal never costs the others their order.
[[nodiscard]] Handover dispatch_to_terminal(Terminals& terminals, const Json& terminal,
                                            const Json& signal, WrittenLater later = {});

// Every known terminal: the MT5 registry's list, then the NT8 list.
Json all_terminals(Terminals& terminals);

}  // namespace korvane
