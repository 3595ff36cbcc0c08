#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/connector.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

namespace korvane {

// NinjaTrader 8 is reached through the NinjaScript strategy KorvaneSocketListener, listening on
// a loopback port. A background sweep ("NT8Poller") probes the ports with "STATUS" and keeps the
// last answer of each port; orders go out as one comma-separated line per connection.

// The number of contracts for a lot: the nearest whole number (an exact half goes to the even
// neighbour), but at least 1. `lot` must be finite.
std::int64_t nt8_quantity(double lot);

// The command line for one Signal: action,symbol,quantity,price,sl,tp and a line feed.
// Empty when the Signal cannot be sent as meant: a text field holding a comma or a control
// character (it would shift the fields or add a line), or a number that is not a finite number.
[[nodiscard]] std::optional<std::string> nt8_command_line(const Json& signal);

// The strategy's answer to STATUS as it arrived: its JSON object, or an empty object when the
// bytes are not UTF-8 or hold no JSON object.
Json nt8_status_answer(std::string_view bytes);

// AccountInfo of the NT8 form from one STATUS answer.
Json nt8_account_info(const Json& answer);

// TerminalRecord of the NT8 form for the strategy at ip:port; `now` stamps last_seen.
Json nt8_terminal_record(const std::string& ip, int port, const Json& answer, clock::TimePoint now);

// "nt8_" + ip + "_" + port
std::string nt8_terminal_id(const std::string& ip, int port);

// The address and port of an NT8 terminal record's `nt8_conn` (127.0.0.1:9091 when missing).
std::pair<std::string, int> nt8_address(const Json& terminal);

// One STATUS probe: the strategy's JSON object, or an empty object when nothing usable
// answered within `timeout` per socket operation.
Json nt8_ping_status(const std::string& ip, int port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(1));

struct Nt8Settings {
  int port_first = 9091;
  int port_last = 9100;
  std::chrono::milliseconds poll_interval = std::chrono::seconds(2);
  std::chrono::milliseconds probe_timeout = std::chrono::seconds(1);
  std::chrono::milliseconds send_timeout = std::chrono::seconds(2);
  clock::Clock clock = clock::system_now;
};

// The NT8 connector: each address and port is one lane, its "NT8Sender" thread.
class Nt8Manager final : public Connector {
 public:
  static constexpr const char* kAddress = "127.0.0.1";

  explicit Nt8Manager(Nt8Settings settings = {});
  // Stops the sweep (waiting for its current probe); queued commands are still sent, and the
  // senders are joined.
  ~Nt8Manager() override;
  Nt8Manager(const Nt8Manager&) = delete;
  Nt8Manager& operator=(const Nt8Manager&) = delete;

  // Starts the "NT8Poller" sweep unless it runs already: one sweep at once, then one every
  // poll interval. It stops with the manager.
  void start_sweep();

  // A JSON array of the NT8 TerminalRecords in cache order, as the last sweeps left it.
  Json get_terminals() const;
  [[nodiscard]] Json terminals() const override { return get_terminals(); }
  // The same, shared and read-only, as the last sweep made it (its `last_seen` is the sweep's
  // time): for the fan-out, which reads it for every signal.
  std::shared_ptr<const Json> terminal_list() const override;
  [[nodiscard]] TerminalKind kind() const override { return TerminalKind::nt8; }

  // Queues the Signal's command line for ip:port and returns at once. Lines to one address
  // and port leave in the order they were given, each on a connection of its own, from that
  // address's "NT8Sender" thread. False only when the Signal cannot be turned into a line
  // (nothing is sent then). Called from the fan-out's and close-all's threads.
  [[nodiscard]] bool dispatch_signal(const std::string& ip, int port, const Json& signal);
  // The same for one of its TerminalRecords (reached at its `nt8_conn`): sent or refused.
  [[nodiscard]] Handover submit(const Json& terminal, const Signal& signal,
                                WrittenLater later) override;
  // The command line the strategy would read ("" when the signal cannot be one).
  [[nodiscard]] std::string preview_text(const Signal& signal) const override;

  // Command lines not sent yet, and the wait for them before the process ends: lines still
  // waiting at `deadline` are dropped with one WARNING each; answers how many. The drain is
  // called by the thread that runs the exit preparation.
  [[nodiscard]] std::size_t waiting() const override;
  std::size_t drain(std::chrono::steady_clock::time_point deadline) override;

  // Sweeps completed since construction (tests wait on it).
  std::uint64_t sweep_count() const;
  // Waits until more than `count` sweeps have completed; false on time-out.
  [[nodiscard]] bool wait_for_sweep_after(std::uint64_t count,
                                          std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvane
