#pragma once

#include <optional>
#include <string>

#include "core/order_request.hpp"
#include "core/order_sizing.hpp"
#include "core/recorders.hpp"
#include "model/connector.hpp"
#include "model/signal.hpp"
#include "model/skip.hpp"
#include "persistence/config_store.hpp"
#include "util/json_text.hpp"
#include "util/logging.hpp"

namespace korvane {

// Whose settings size a terminal's orders: the account's record when the terminal reports a
// login (neither empty nor the number 0), else the terminal's own record.
struct SettingsChoice {
  SettingsRecord where;
  std::string login;  // empty when the terminal's own record is used
};
SettingsChoice settings_choice(const Json& terminal);

// What one terminal gets of one request.
struct PlannedOrder {
  enum class Verdict {
    send,     // the signal below goes to the terminal
    skipped,  // disabled, offline, paused, unusable symbol: nothing is sent
    blocked,  // the lot sizer refused a new entry
  };
  Verdict verdict = Verdict::send;
  std::optional<Skip> reason;  // for skipped and blocked
  std::string terminal;
  bool nt8 = false;
  SettingsChoice settings;
  Json lot = 0;
  bool forced_zero = false;  // an exit the limits would block, sent with lot 0
  bool lot_capped = false;   // an entry's lot brought down to the terminal's ceiling
  bool own_ceiling = false;  // that ceiling is the terminal's max_lot (else the largest lot)
  std::string symbol;        // the terminal's name for the symbol; empty without symbol
  bool translated = false;
  Signal signal;

  [[nodiscard]] bool sends() const { return verdict == Verdict::send; }
};

// The one place that decides, per terminal, which settings, whether the order goes, its lot,
// its symbol and its Signal. Every source (webhook, capture, Paper Trading, the dry run) plans
// through it; close-all does not (it reaches every terminal without settings).
// Called from HTTP workers, CDP sessions and the poller at once: it keeps no state of its own.
class OrderPlanner {
 public:
  OrderPlanner(OrderSizing& sizing, PriceSources& prices) : sizing_(sizing), prices_(prices) {}

  // Plans `request` for `terminal` (a TerminalRecord of that `kind`) with the settings of `cfg`
  // (a record that is missing reads as the defaults; the caller saves the records used).
  // `today` is the local date of the daily reset; a `dry_run` logs nothing.
  PlannedOrder plan(const OrderRequest& request, const Json& terminal, TerminalKind kind,
                    const ConfigView& cfg, const std::string& today, bool dry_run = false);

  // The symbol a terminal's map chain gives, for a source that knows no better. `config` as
  // for OrderSizing::translate.
  std::string shown_symbol(const std::string& tv_symbol, const Json* config = nullptr);

 private:
  std::string terminal_symbol(const OrderRequest& request, bool nt8,
                              const TerminalSettings& settings, const Json& config);
  double nt8_price(const OrderRequest& request, bool dry_run);

  OrderSizing& sizing_;
  PriceSources& prices_;
  logging::Logger log_{"korvane.server"};
};

}  // namespace korvane
