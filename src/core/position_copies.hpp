#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/connectors.hpp"
#include "core/fan_out.hpp"
#include "core/order_observer.hpp"
#include "core/order_request.hpp"
#include "core/recorders.hpp"
#include "persistence/config_store.hpp"
#include "persistence/copies_ledger.hpp"
#include "platform/background_task.hpp"
#include "util/clock.hpp"
#include "util/logging.hpp"

namespace korvane {

// How long a position's entry may be tried again when no terminal took it for a reason that
// may pass (none listed, a failed write).
inline constexpr auto kEntryRetryWindow = std::chrono::seconds(60);
// `pending_close_minutes` when the configuration does not say.
inline constexpr int kDefaultPendingCloseMinutes = 60;

// What became of a position's entry.
enum class EntryCopy {
  copied,      // at least one terminal holds it (now or before, by this or another source)
  retry,       // no terminal took it yet; the source asks again at its next look
  not_copied,  // final: refused (blocked, paused, disabled) or tried for too long
};

// The copies of positions (the Paper Trading poller's, the capture's) and what each terminal
// holds of them: an entry is recorded in the ledger before it leaves, its CLOSE goes to
// exactly the terminals that hold it, and a CLOSE a holder could not take waits for it.
// Entered at once by CDP sessions, the poller, HTTP workers and its own "copies-closer" scan;
// the ledger serialises the changes. It is the fan-out's OrderObserver: App hands it over, so
// a webhook CLOSE or a later order for the same symbol keeps the ledger true.
class PositionCopies final : public OrderObserver {
 public:
  PositionCopies(ConfigStore& config, Connectors connectors, FanOut& fan_out, CopiesLedger& ledger,
                 TradeRecorder& recorder);
  ~PositionCopies() override;

  // Starts the scan that delivers held CLOSEs to terminals that are connected again.
  void start();

  // Copies the entry of a position `account` holds (BUY or SELL in `request`).
  EntryCopy copy_entry(const OrderRequest& request, const std::string& account);

  // Sends the CLOSE of the copy of `symbol` held for `account` to the terminals that hold it.
  // False when the ledger holds no such copy (nothing is sent).
  bool copy_exit(const OrderRequest& close, const std::string& account);

  // Whether the ledger holds a copy of `symbol` for `account`.
  [[nodiscard]] bool holds(const std::string& symbol, const std::string& account) const;

  // One pass of the held-close scan (the thread runs it; tests call it).
  void deliver_held_closes();

  // The trader's answer to a held CLOSE (POST /api/copies/<key>/close and /discard), for every
  // terminal it waits for or only for `terminal`. Sending answers the per-terminal results
  // (empty when nothing was owed); nullopt, and discard false, when no copy has that key.
  std::optional<Json> send_held_closes(const std::string& key,
                                       const std::optional<std::string>& terminal = std::nullopt);
  bool discard_held_closes(const std::string& key,
                           const std::optional<std::string>& terminal = std::nullopt);

  // Close-all reached these terminals: their copies are closed.
  void closed_all(const std::vector<std::string>& terminals);

  // GET /api/copies.
  Json listing();

  void orders_left(const OrderRequest& request, const std::vector<std::string>& accepted) override;
  void queued_write_failed(const OrderRequest& request, const std::string& terminal) override;

 private:
  std::chrono::minutes pending_close_limit();
  FanOutOutcome send_close(const CopyEntry& entry, const std::vector<std::string>& terminals,
                           bool override_switch);

  ConfigStore& config_;
  Connectors connectors_;
  FanOut& fan_out_;
  CopiesLedger& ledger_;
  TradeRecorder& recorder_;
  logging::Logger log_{"korvane.copies"};
  platform::BackgroundTask task_;  // last: stopped before the members it uses go
};

}  // namespace korvane
