#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "model/handover.hpp"
#include "model/signal.hpp"
#include "util/json_text.hpp"

namespace korvane {

// The kinds of terminal Korvane reaches, each through its own connector.
enum class TerminalKind { mt5, nt8 };

// "mt5" or "nt8", as the dashboard's dry run names a terminal's kind.
inline const char* kind_text(TerminalKind kind) {
  return kind == TerminalKind::nt8 ? "nt8" : "mt5";
}

// One kind of terminal as the order road reaches it; the MT5 and NT8 managers implement it, and
// each alone knows its peer's bytes. Entered at once by HTTP workers, CDP sessions, the poller,
// the held-close scan and, for the drain, the thread that prepares the exit. Each terminal has
// one lane: the signals submitted to it leave in the order they were submitted.
class Connector {
 public:
  virtual ~Connector() = default;

  [[nodiscard]] virtual TerminalKind kind() const = 0;

  // Its TerminalRecords in their own order, shared and read-only: a list the connector keeps
  // is handed out without a copy.
  [[nodiscard]] virtual std::shared_ptr<const Json> terminal_list() const = 0;
  // Copies of the same records as they stand now (the dashboard's listing).
  [[nodiscard]] virtual Json terminals() const { return *terminal_list(); }

  // Hands `signal` to the lane of `terminal` (one of its records). A queued signal's write is
  // told to `later`.
  [[nodiscard]] virtual Handover submit(const Json& terminal, const Signal& signal,
                                        WrittenLater later) = 0;

  // What `terminal` would receive for `signal` (a dry run): nothing is written or sent.
  [[nodiscard]] virtual std::string preview_text(const Signal& signal) const = 0;

  // Signals submitted and not handed to the peer yet.
  [[nodiscard]] virtual std::size_t waiting() const = 0;
  // Waits for them until `deadline`; those still waiting then are dropped with one WARNING
  // each. Answers how many were dropped.
  virtual std::size_t drain(std::chrono::steady_clock::time_point deadline) = 0;
};

// What the result collection needs of the MT5 connector besides its terminal list. Called on
// the "result-checker" thread.
class ExecutionResults {
 public:
  virtual ~ExecutionResults() = default;
  // Takes one terminal's execution result (the file is gone once it is handed out).
  [[nodiscard]] virtual std::optional<Json> check_execution_result(
      const std::string& terminal_id) = 0;
};

}  // namespace korvane
