#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "util/logging.hpp"

namespace korvane {

// The symbol as every source compares it: without an exchange prefix, upper case
// ("FX:EURUSD" and "eurusd" are "EURUSD"). The capture strips the prefix, the Paper Trading
// service keeps it.
std::string comparable_symbol(const std::string& symbol);

// A CLOSE that a holder of a copy has not received yet.
struct HeldClose {
  std::string terminal;
  // "disabled" (waits for the trader), "offline", "detected" or "not listed" (sent at the
  // first scan that shows the terminal connected), "write failed".
  std::string reason;
  clock::TimePoint since;
  bool check_by_hand = false;  // dropped: the trader must look at that terminal
  std::string why;             // for check_by_hand: what happened

  static HeldClose owed(std::string terminal, std::string reason, clock::TimePoint since) {
    return {std::move(terminal), std::move(reason), since, false, ""};
  }
};

// One position a source copied: which terminals hold the copy, and what of its end is owed.
struct CopyEntry {
  enum class State {
    leaving,  // its order is on its way; at a restart this counts as copied
    copied,   // `terminals` hold the copy
    pending,  // no terminal took it yet; it may be tried again for a while
    closing,  // the position ended; `held` CLOSEs are still owed
  };

  std::string symbol;   // as the source saw it
  std::string account;  // the source's account, empty when unknown
  std::string source;   // "tv_paper", "tv_cdp", "tracked" (carried over from open positions)
  std::string side;     // "BUY" or "SELL"
  State state = State::copied;
  std::vector<std::string> terminals;  // hold the copy (for leaving: meant to)
  bool holders_unknown = false;        // carried over from a version that did not list them
  bool unconfirmed = false;            // its order was leaving when Korvane stopped
  clock::TimePoint first_seen{};
  std::vector<HeldClose> held;

  // comparable symbol, then "@" and the account when one is known
  [[nodiscard]] std::string key() const;
  [[nodiscard]] bool holds(const std::string& terminal) const;
};

const char* state_name(CopyEntry::State state);

// The copies the position-copying sources (the Paper Trading poller, the capture) made, in
// Config/copies.json, rewritten whole (temporary file and rename) after every change and
// before the caller's next order leaves. Thread-safe: HTTP workers, CDP sessions, the poller
// and the held-close scan change it at once; each change is one step under the lock.
//
//   {"copies": [{"key": "EURUSD@123", "symbol": "FX:EURUSD", "account": "123",
//                "source": "tv_paper", "side": "BUY", "state": "copied",
//                "terminals": ["ABC"], "first_seen": "...", "first_seen_ms": 1765...,
//                "held": [{"terminal": "DEF", "reason": "offline", "since_ms": ...}]}]}
class CopiesLedger {
 public:
  using Entries = std::vector<CopyEntry>;

  explicit CopiesLedger(std::filesystem::path file, clock::Clock clock = clock::system_now);

  // Reads the file. When there is none, `seed` gives the first entries (the tracked positions
  // and what an older version's poller copied) and the file is written. An entry that was
  // leaving counts as copied, marked unconfirmed. An unreadable file is set aside as
  // copies.json.bad-<stamp> with one ERROR: the ledger then starts from `seed`.
  void load(const std::function<Entries()>& seed);

  // The entry of `key`'s symbol and account; with no exact match, one of the same symbol whose
  // account is unknown on either side (a trade the capture and the poller both saw).
  [[nodiscard]] std::optional<CopyEntry> find(const std::string& symbol,
                                              const std::string& account) const;
  [[nodiscard]] Entries entries() const;
  [[nodiscard]] bool empty() const;

  // find() inside an update: the entry among `entries`, or nullptr.
  static CopyEntry* match(Entries& entries, const std::string& symbol, const std::string& account);

  // One change, then the file is written (only when something changed). The change runs under
  // the ledger's lock: it must not call back into the ledger. Entries with nothing left to
  // owe (no holder, no held CLOSE, not leaving or pending) are dropped after it. Throws
  // std::exception when the file cannot be written; memory keeps the change.
  void update(const std::function<void(Entries&)>& change);

  // The list the dashboard shows (GET /api/copies).
  [[nodiscard]] Json listing() const;

  const std::filesystem::path& file() const { return file_; }
  clock::TimePoint now() const { return clock_(); }

 private:
  void write_locked();

  std::filesystem::path file_;
  clock::Clock clock_;
  mutable std::mutex mutex_;
  Entries entries_;
  std::string written_;  // the file's text after the last write
  logging::Logger log_{"korvane.copies"};
};

}  // namespace korvane
