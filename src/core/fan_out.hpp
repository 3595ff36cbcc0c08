#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/alert_memory.hpp"
#include "core/order_sizing.hpp"
#include "core/recorders.hpp"
#include "core/terminals.hpp"
#include "persistence/config_store.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "util/logging.hpp"

namespace korvane {

struct HttpAnswer {
  int status = 200;
  Json body;
};

// Turns one signal into one order per terminal: the webhook and the TradingView Desktop
// capture share this pipeline.
class FanOut {
 public:
  // `clock` gives the local date of the daily loss reset.
  FanOut(ConfigStore& config, Terminals& terminals, OrderSizing& sizing, TradeRecorder& recorder,
         PositionBook& positions, PriceSources& prices, clock::Clock clock = clock::system_now);

  // POST /webhook. `local` says whether the request came from this machine (no proxy header).
  // A refused webhook (401, 400, 500 before any order, a repeat, a pause) is told on the stream
  // as "webhook_refused" with its reason, never its body.
  HttpAnswer handle_webhook(const std::string& body, const std::string& content_type, bool local);

  // POST /api/preview: what each terminal would receive for this alert body, without writing,
  // sending, logging to the trade log or saving anything. The secret is not asked for.
  HttpAnswer preview(const std::string& body);

  // A trade captured from TradingView Desktop; never throws.
  void handle_cdp_trade(const Json& captured);

  // Said once at start-up when no webhook secret is set.
  void warn_if_no_secret();

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  enum class Source { webhook, cdp };
  struct Request {
    Source source;
    std::string action;
    std::string tv_symbol;
    double sl = 0, tp = 0, price = 0;
    std::optional<double> lot_override;
    AlertMemory::Claim* alert = nullptr;  // told when an order has left
    SteadyTime received = std::chrono::steady_clock::now();
  };
  struct Outcome {
    Json results = Json::array();
    Json dispatch_ms = Json::object();  // terminal id -> milliseconds from receipt to hand-over
    std::string shown_symbol;
    bool translated = false;
    std::vector<SettingsRecord> used_settings;  // saved once, after every terminal had its turn
  };
  // One terminal's order as sized and named, before it is handed over.
  struct Order {
    bool blocked = false;      // the lot sizer refused a new entry
    bool forced_zero = false;  // an exit the limits would block, sent with lot 0
    Json lot;
    std::string symbol;  // translated; empty for a signal without symbol
    bool translated = false;
    Json signal;
  };
  // The parts of a webhook body that the pipeline reads, or the refusal answer.
  struct Intake {
    std::optional<HttpAnswer> refusal;
    std::string action;
    std::string symbol;
    std::optional<double> lot_override;
  };

  HttpAnswer take_webhook(const std::string& body, const std::string& content_type, bool local,
                          SteadyTime received);
  Intake read_alert(const Json& body);
  Outcome run(const Request& request, Json cfg);
  // Sizes, names and hands over one terminal's order, adding its result to `out`.
  void dispatch_one(const Request& request, const Json& terminal, Json& cfg,
                    const std::string& today, Outcome& out);
  // Sizes and names one terminal's order; `dry_run` logs nothing.
  Order make_order(const Request& request, const std::string& id, const Json& account_info,
                   const TerminalSettings& settings, const std::string& today, bool dry_run);
  double nt8_price(const Request& request, bool dry_run = false);
  HttpAnswer refuse_repeat(const AlertMemory::Claim& alert, const Json& body);

  ConfigStore& config_;
  Terminals& terminals_;
  OrderSizing& sizing_;
  TradeRecorder& recorder_;
  PositionBook& positions_;
  PriceSources& prices_;
  clock::Clock clock_;
  AlertMemory alerts_;
  logging::Logger log_{"korvane.server"};
};

}  // namespace korvane
