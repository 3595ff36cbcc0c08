#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/connectors.hpp"
#include "core/order_doors.hpp"
#include "core/order_observer.hpp"
#include "core/order_plan.hpp"
#include "core/order_request.hpp"
#include "core/order_sizing.hpp"
#include "core/recorders.hpp"
#include "persistence/config_store.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "util/logging.hpp"

namespace korvane {

// One terminal's part of a fan-out.
struct TerminalOutcome {
  std::string terminal;
  PlannedOrder::Verdict verdict = PlannedOrder::Verdict::skipped;
  std::optional<Skip> reason;             // for skipped and blocked
  Handover handover = Handover::refused;  // for an order that was handed over
  [[nodiscard]] bool accepted() const {
    return verdict == PlannedOrder::Verdict::send && handover != Handover::refused;
  }
};

// What a fan-out did: the per-terminal results as sources answer and show them, and the
// same as typed outcomes for the sources that keep a ledger.
struct FanOutOutcome {
  Json results = Json::array();       // DispatchResults, in terminal order
  Json dispatch_ms = Json::object();  // terminal id -> ms from receipt to hand-over
  std::string shown_symbol;
  std::vector<TerminalOutcome> terminals;  // every terminal planned (listed and meant)

  [[nodiscard]] std::vector<std::string> accepted() const;
};

// Turns one typed request into one order per terminal: the order plan decides each terminal's
// part, the connectors take it, the trade log, the tracked positions and the live stream are
// told. The webhook, the capture, the Paper Trading poller and the copies' held CLOSEs all
// dispatch through it. Entered at once by HTTP workers, CDP sessions, the poller and the
// held-close scan: it keeps no state between requests but the count of those under way.
class FanOut {
 public:
  // `clock` gives the local date of the daily loss reset.
  // `connectors` in the order their terminals are planned (MT5 first).
  FanOut(ConfigStore& config, Connectors connectors, OrderSizing& sizing, TradeRecorder& recorder,
         PositionBook& positions, PriceSources& prices, clock::Clock clock = clock::system_now);

  // Told of every order that left (the copies ledger); App wires it.
  void set_observer(OrderObserver* observer) { observer_ = observer; }
  // The doors the exit closes: from then on dispatch refuses (KorvaneStopping).
  void set_doors(OrderDoors* doors) { doors_ = doors; }

  // Sends `request` to every terminal it is meant for (the Paper Trading poller reaches MT5
  // terminals only). Throws ConfigUnusable, before any order, while the configuration cannot
  // be used, and KorvaneStopping once the exit has closed the doors. Once an order has left,
  // nothing throws: a failed save is logged. `config` is the configuration the source already read
  // for this request (read here when null).
  FanOutOutcome dispatch(const OrderRequest& request,
                         std::shared_ptr<const ConfigView> config = nullptr);

  // What each terminal would receive, without writing, sending, logging to the trade log or
  // saving anything. Throws ConfigUnusable like dispatch.
  Json preview(const OrderRequest& request);

  // The SIGNAL line of the trade log for a request that is about to be dispatched.
  void record_signal(const OrderRequest& request);

  // Fan-outs under way now.
  [[nodiscard]] int in_progress() const { return in_progress_.load(); }

  OrderPlanner& planner() { return planner_; }

 private:
  // Every terminal `request` may reach, in list order.
  TerminalListing terminals_for(const OrderRequest& request);
  void hand_over(const OrderRequest& request, const ListedTerminal& terminal,
                 const PlannedOrder& order, FanOutOutcome& out);
  void record_skip(const OrderRequest& request, const Json& terminal, const PlannedOrder& order,
                   const std::string& shown_symbol, FanOutOutcome& out);
  WrittenLater tell_queued_write(const OrderRequest& request, const PlannedOrder& order);
  void save_settings(const std::vector<SettingsRecord>& used, const std::string& today,
                     bool orders_left);
  void update_positions(const OrderRequest& request, const std::vector<std::string>& accepted);

  ConfigStore& config_;
  Connectors connectors_;
  TradeRecorder& recorder_;
  PositionBook& positions_;
  clock::Clock clock_;
  OrderPlanner planner_;
  OrderObserver* observer_ = nullptr;
  OrderDoors* doors_ = nullptr;
  std::atomic<int> in_progress_{0};
  logging::Logger log_{"korvane.server"};
};

}  // namespace korvane
