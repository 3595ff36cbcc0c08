/*
 * Sends one request to every terminal meant for it and reports what each did. For each listed
 * terminal the planner yields a PlannedOrder: unsent ones go to record_skip, sent ones to
 * hand_over, which submits to the connector and writes the DISPATCH line then, or later through a
 * WrittenLater callback when the write is queued. After the loop the used settings are saved once,
 * tracked positions and the observer learn which terminals accepted, and a "signal" event goes to
 * the live stream. preview runs the same planning in preview mode and only describes the result.
 * InProgress keeps in_progress_ counting the calls under way.
 */
#include "core/fan_out.hpp"

#include <algorithm>
#include <cmath>

#include "core/signal_input.hpp"
#include "core/trading_pause.hpp"
#include "model/daily_loss.hpp"
#include "model/dispatch_result.hpp"
#include "model/symbol_rules.hpp"
#include "model/terminal_record.hpp"

namespace korvane {
namespace {

using Verdict = PlannedOrder::Verdict;

// Counts a fan-out as under way for as long as it lives.
class InProgress {
 public:
  // Scoped counter: the count also drops when dispatch throws, for instance from the doors or an
  // unusable configuration.
  explicit InProgress(std::atomic<int>& count) : count_(count) { ++count_; }
  ~InProgress() { --count_; }
  // Not copyable, so one fan-out can never decrement the count twice.
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

 private:
  std::atomic<int>& count_;
};

// Maps a hand-over to the status text of its dispatch result.
const char* status_of(Handover handover) {
  switch (handover) {
    case Handover::sent:
      return "dispatched";
    case Handover::queued:
      return "queued";
    case Handover::refused:
      return "error";
  }
  // Reached only for a value outside the listed enumerators.
  return "error";
}

// Rounded to two decimals: 12.3456 ms gives 1234.56, rounded to 1235, so 12.35.
double milliseconds_since(OrderRequest::SteadyTime since) {
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - since;
  return std::round(elapsed.count() * 100) / 100;
}

}  // namespace

// Queued hand-overs count as accepted; skipped, blocked, refused and failed terminals do not. Ids
// come in terminal order.
std::vector<std::string> FanOutOutcome::accepted() const {
  std::vector<std::string> ids;
  for (const auto& t : terminals) {
    if (t.accepted()) ids.push_back(t.terminal);
  }
  return ids;
}

FanOut::FanOut(ConfigStore& config, Connectors connectors, OrderSizing& sizing,
               TradeRecorder& recorder, PositionBook& positions, PriceSources& prices,
               clock::Clock clock)
    : config_(config),
      connectors_(std::move(connectors)),
      recorder_(recorder),
      positions_(positions),
      clock_(std::move(clock)),
      planner_(sizing, prices) {}

// Every other source reaches all connector kinds.
TerminalListing FanOut::terminals_for(const OrderRequest& request) {
  // The Paper Trading poller copies to MT5 terminals only.
  return list_terminals(connectors_, request.source == OrderSource::paper
                                         ? std::optional(TerminalKind::mt5)
                                         : std::nullopt);
}

void FanOut::record_signal(const OrderRequest& request) {
  TradeEventFields fields;
  fields.set_source(trade_log_source(request.source))
      .set_action(request.action)
      .set_symbol(request.tv_symbol)
      .set_sl(request.sl)
      .set_tp(request.tp);
  // Only webhook SIGNAL lines carry a lot, 0 when the request has none.
  if (request.source == OrderSource::webhook) fields.set_lot(request.lot.value_or(0));
  recorder_.log_event("SIGNAL", fields);
}

FanOutOutcome FanOut::dispatch(const OrderRequest& request,
                               std::shared_ptr<const ConfigView> config) {
  // Counted before the doors are tried, so a refused call is also counted while it unwinds.
  const InProgress counted(in_progress_);
  // Once the exit has begun nothing new is handed over; an order under way goes on whole.
  std::optional<OrderDoors::Pass> inside;
  // The pass lives until dispatch returns; with no doors set, nothing is checked.
  if (doors_) inside.emplace(doors_->enter_or_throw());
  // Throws before any terminal is planned when no usable configuration exists.
  if (!config) config = config_.usable_view();
  const ConfigView& cfg = *config;
  const bool capture = request.source == OrderSource::capture;
  FanOutOutcome out;
  bool translated = false;
  // A capture needs its shown symbol before the loop, because record_skip logs it for disabled
  // terminals; other sources get it after the loop.
  if (capture) out.shown_symbol = planner_.shown_symbol(request.tv_symbol, &cfg.document());

  // One date for every terminal and for the save, even if midnight passes during the loop.
  const std::string today = clock::local_date(clock_());
  std::vector<SettingsRecord> used;
  const TerminalListing listed = terminals_for(request);
  for (const ListedTerminal& listed_terminal : listed.terminals) {
    const Json& terminal = *listed_terminal.record;
    const std::string id = model::record_text(terminal, "id");
    // A terminal left out by only_terminals gets no result and no TerminalOutcome; an empty list
    // skips all.
    if (request.only_terminals &&
        std::find(request.only_terminals->begin(), request.only_terminals->end(), id) ==
            request.only_terminals->end()) {
      continue;
    }
    try {
      const PlannedOrder order =
          planner_.plan(request, terminal, listed_terminal.connector->kind(), cfg, today);
      // Recorded before the send check, so skipped terminals' settings, with any daily reset, are
      // saved too.
      used.push_back(order.settings.where);
      if (!order.sends()) {
        record_skip(request, terminal, order, out.shown_symbol, out);
        continue;
      }
      if (order.forced_zero) {
        log_.info("%s to terminal %s goes out with lot 0 although its limits block new orders.",
                  request.action, id);
      }
      // When several terminals translate the symbol, the last one's symbol is shown.
      if (order.translated) {
        out.shown_symbol = order.symbol;
        translated = true;
      }
      hand_over(request, listed_terminal, order, out);
    } catch (const std::exception& e) {
      // One terminal's failure never costs the others their order, nor the answer.
      log_.error("Dispatch to terminal %s failed: %s", id, e.what());
      // Answered as an error with lot 0; its outcome is send with a refused hand-over, so
      // accepted() leaves it out.
      out.results.push_back(model::dispatch_result(id, "error", 0));
      out.terminals.push_back({id, Verdict::send, std::nullopt, Handover::refused});
    }
  }

  const auto accepted = out.accepted();
  // Rethrows a save failure only when no terminal accepted.
  save_settings(used, today, !accepted.empty());
  if (!accepted.empty()) update_positions(request, accepted);
  // The observer is told even when nothing was accepted.
  if (observer_) observer_->orders_left(request, accepted);

  if (!translated && !capture) {
    out.shown_symbol = planner_.shown_symbol(request.tv_symbol, &cfg.document());
  }
  // The event body is built only while a page listens.
  if (recorder_.streaming()) {
    recorder_.push_event("signal", Json{{"action", request.action},
                                        {"symbol", out.shown_symbol},
                                        {"tv_symbol", request.tv_symbol},
                                        {"source", stream_source(request.source)},
                                        {"results", out.results},
                                        {"dispatch_ms", out.dispatch_ms},
                                        {"ts", clock::iso_now()}});
  }
  // Counts results, which leave out some skips: a capture's disabled, offline or blocked
  // terminals, and Paper Trading's disabled or offline ones.
  const int count = static_cast<int>(out.results.size());
  switch (request.source) {
    case OrderSource::capture:
      log_.info("✅ CDP signal processed: %s %s → %d terminal(s)", request.action, out.shown_symbol,
                count);
      break;
    case OrderSource::paper:
      log_.info("📡 Paper Trading → %s %s (TV: %s) → %d terminal(s)", request.action,
                out.shown_symbol, request.tv_symbol, count);
      break;
    default:
      log_.info("✅ Signal processed: %s %s → %d terminal(s)", request.action, out.shown_symbol,
                count);
  }
  return out;
}

// Always adds a refused TerminalOutcome, logs a failed DISPATCH line for symbol-map problems, then
// chooses by source whether the skip shows among the results.
void FanOut::record_skip(const OrderRequest& request, const Json& terminal,
                         const PlannedOrder& order, const std::string& shown_symbol,
                         FanOutOutcome& out) {
  const std::string& id = order.terminal;
  out.terminals.push_back({id, order.verdict, order.reason, Handover::refused});
  const bool disabled = order.reason == Skip::disabled;
  const bool offline = order.reason == Skip::offline;
  // Empty text when the order carries no reason.
  const char* reason = order.reason ? skip_text(*order.reason) : "";
  const Json result = order.verdict == Verdict::blocked ? model::dispatch_blocked(id)
                                                        : model::dispatch_skipped(id, reason);
  const bool empty_symbol = order.reason == Skip::empty_symbol;
  if (empty_symbol || order.reason == Skip::unusable_symbol) {
    if (empty_symbol) {
      log_.warning(
          "⚠ Terminal %s skipped: its symbol map gives no symbol for %s (an order without one "
          "would reach every position).",
          id, model::printable_symbol(request.tv_symbol));
    } else {
      log_.warning("⚠ Terminal %s skipped: its symbol map gives a name that cannot be sent.", id);
    }
    recorder_.log_event("DISPATCH", TradeEventFields()
                                        .set_action(request.action)
                                        .set_symbol(request.tv_symbol)
                                        .set_success(false)
                                        .set_account(order.settings.login)
                                        .set_error(reason)
                                        .set_details(Json{{"terminal", id}}));
  }
  switch (request.source) {
    case OrderSource::capture:
      if (disabled) {
        log_.info("⏭ Terminal %s disabled — skipping dispatch.", id);
        const auto info = terminal.find("account_info");
        // An empty login when account_info is missing, not an object or empty, or lacks
        // account_login.
        const Json login = info != terminal.end() && info->is_object() && !info->empty()
                               ? info->value("account_login", Json(""))
                               : Json("");
        recorder_.log_event("DISPATCH", TradeEventFields()
                                            .set_action(request.action)
                                            .set_symbol(shown_symbol)
                                            .set_success(false)
                                            .set_account(login)
                                            .set_error("terminal_disabled")
                                            .set_details(Json{{"terminal", id}}));
      } else if (!offline && order.verdict != Verdict::blocked) {
        out.results.push_back(result);
      }
      return;
    case OrderSource::paper:
      if (!disabled && !offline) out.results.push_back(result);
      return;
    default:
      if (disabled) log_.info("⏭ Terminal %s is disabled — skipping.", id);
      if (offline) log_.warning("⚠ Terminal %s is offline — skipping.", id);
      out.results.push_back(result);
  }
}

void FanOut::hand_over(const OrderRequest& request, const ListedTerminal& terminal,
                       const PlannedOrder& order, FanOutOutcome& out) {
  const std::string& id = order.terminal;
  // own_ceiling tells whether the cap came from the terminal's own max_lot.
  if (order.lot_capped && order.own_ceiling) {
    log_.warning("⚠ %s %s to terminal %s goes out at its max_lot of %s.", request.action,
                 order.symbol, id, order.lot);
  } else if (order.lot_capped) {
    log_.warning("⚠ %s %s to terminal %s goes out at %s lots: it sets no max_lot above that.",
                 request.action, order.symbol, id, order.lot);
  }
  // Orders flagged nt8 get an empty WrittenLater and no deferred DISPATCH line; all others get the
  // callback.
  WrittenLater later = order.nt8 ? WrittenLater() : tell_queued_write(request, order);
  const Handover handover = submit_to(terminal, order.signal, later);
  // Measured from receipt to the return of submit_to.
  out.dispatch_ms[id] = milliseconds_since(request.received);
  // The alert hears only of hand-overs that were not refused.
  if (handover != Handover::refused && request.alert) request.alert->dispatched();
  Json result = model::dispatch_result(id, status_of(handover), order.lot);
  if (order.lot_capped) result["reason"] = "lot capped";
  out.results.push_back(std::move(result));
  out.terminals.push_back({id, Verdict::send, std::nullopt, handover});
  // A queued signal's DISPATCH line is written once its write is known.
  if (handover == Handover::queued) return;
  // A refused hand-over is logged at once as a failed DISPATCH.
  recorder_.log_event("DISPATCH", TradeEventFields()
                                      .set_action(request.action)
                                      .set_symbol(order.symbol)
                                      .set_lot(order.lot)
                                      .set_sl(request.sl)
                                      .set_tp(request.tp)
                                      .set_account(order.settings.login)
                                      .set_success(handover == Handover::sent));
}

// The callback captures `this`, so the FanOut must outlive every queued write; the rest is copied
// in, since the callback may run after dispatch returns.
WrittenLater FanOut::tell_queued_write(const OrderRequest& request, const PlannedOrder& order) {
  OrderRequest copy = request;
  copy.alert = nullptr;  // the alert's claim lives no longer than the fan-out
  return [this, copy = std::move(copy), terminal = order.terminal, symbol = order.symbol,
          lot = order.lot, account = order.settings.login](QueuedWrite outcome) {
    // dropped is logged with kStoppingText as its error, failed with an empty one.
    const bool written = outcome == QueuedWrite::written;
    recorder_.log_event("DISPATCH",
                        TradeEventFields()
                            .set_action(copy.action)
                            .set_symbol(symbol)
                            .set_lot(lot)
                            .set_sl(copy.sl)
                            .set_tp(copy.tp)
                            .set_account(account)
                            .set_success(written)
                            .set_error(outcome == QueuedWrite::dropped ? std::string(kStoppingText)
                                                                       : std::string()));
    if (recorder_.streaming()) {
      recorder_.push_event("dispatch", Json{{"terminal", terminal},
                                            {"status", written ? "dispatched" : "error"},
                                            {"action", copy.action},
                                            {"symbol", symbol},
                                            {"tv_symbol", copy.tv_symbol},
                                            {"source", stream_source(copy.source)},
                                            {"lot", lot},
                                            {"ts", clock::iso_now()}});
    }
    if (written) return;
    // A signal dropped at the exit was told in the connector's WARNING already.
    if (outcome == QueuedWrite::failed) {
      log_.error("The queued %s %s for terminal %s could not be written.", copy.action, symbol,
                 terminal);
    }
    // Both dropped and failed writes reach the observer.
    if (observer_) observer_->queued_write_failed(copy, terminal);
  };
}

void FanOut::save_settings(const std::vector<SettingsRecord>& used, const std::string& today,
                           bool orders_left) {
  // One save: the settings records used (new ones, and the daily reset the lot sizer may have
  // made) are applied to the file's current document, so a loss booked meanwhile survives.
  // While every record exists and the day is the same, nothing is copied or written.
  try {
    config_.update_settings(
        used, [&](TerminalSettings& settings) { reset_daily_loss_if_needed(settings, today); });
  } catch (const std::exception& e) {
    // Once an order has left, the sender must not retry (TradingView resends after a 5xx):
    // the failure is logged and the results are answered.
    if (!orders_left) throw;
    log_.error("The settings could not be saved after the orders left: %s", e.what());
  }
}

void FanOut::update_positions(const OrderRequest& request,
                              const std::vector<std::string>& accepted) {
  // The tracked positions are the webhook's and the capture's; the Paper Trading copies live
  // in the copies ledger only.
  if (request.source == OrderSource::paper) return;
  // Entries open a position with the accepted terminal ids, MODIFY updates SL, TP and price, and
  // any other action closes the symbol's position.
  if (request.entry()) {
    positions_.position_opened(request.tv_symbol, request.action, request.sl, request.tp,
                               request.price, accepted);
  } else if (request.action == "MODIFY") {
    positions_.position_modified(request.tv_symbol, request.sl, request.tp, request.price);
  } else {
    positions_.position_closed(request.tv_symbol);
  }
}

Json FanOut::preview(const OrderRequest& request) {
  const auto config = config_.usable_view();  // nothing of it is saved
  const ConfigView& cfg = *config;
  const std::string today = clock::local_date(clock_());
  Json terminals = Json::array();
  const TerminalListing listed = terminals_for(request);
  for (const ListedTerminal& listed_terminal : listed.terminals) {
    const Json& terminal = *listed_terminal.record;
    Connector& connector = *listed_terminal.connector;
    const std::string id = model::record_text(terminal, "id");
    Json entry{{"terminal", id}, {"kind", kind_text(connector.kind())}};
    try {
      const PlannedOrder order =
          planner_.plan(request, terminal, connector.kind(), cfg, today, true);
      if (!order.sends()) {
        // A pause reason shows as "paused"; any other skip reason as "skipped".
        entry["status"] = order.verdict == Verdict::blocked ? "blocked"
                          : order.reason == Skip::paused    ? "paused"
                                                            : "skipped";
        entry["reason"] = order.reason == Skip::paused ? "trading is paused"
                          : order.reason               ? skip_text(*order.reason)
                                                       : "";
        terminals.push_back(entry);
        continue;
      }
      entry["status"] = "send";
      entry["symbol"] = order.symbol;
      entry["lot"] = order.lot;
      if (order.forced_zero) entry["reason"] = "limits reached: the exit goes out with lot 0";
      // When both apply, the lot-cap reason replaces the lot-0 reason.
      if (order.lot_capped) entry["reason"] = "lot capped";
      entry["signal"] = order.signal;
      entry["text"] = connector.preview_text(order.signal);
    } catch (const std::exception& e) {
      entry["status"] = "error";
      entry["reason"] = e.what();
    }
    terminals.push_back(entry);
  }
  // paused is reported only for entry requests.
  return Json{{"status", "ok"},
              {"action", request.action},
              {"tv_symbol", request.tv_symbol},
              {"paused", request.entry() && cfg.paused()},
              {"terminals", terminals}};
}

}  // namespace korvane
