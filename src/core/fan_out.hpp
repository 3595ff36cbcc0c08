#pragma once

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
  HttpAnswer handle_webhook(const std::string& body, const std::string& content_type, bool local);

  // A trade captured from TradingView Desktop; never throws.
  void handle_cdp_trade(const Json& captured);

  // Said once at start-up when no webhook secret is set.
  void warn_if_no_secret();

 private:
  enum class Source { webhook, cdp };
  struct Request {
    Source source;
    std::string action;
    std::string tv_symbol;
    double sl = 0, tp = 0, price = 0;
    std::optional<double> lot_override;
    AlertMemory::Claim* alert = nullptr;  // told when an order has left
  };
  struct Outcome {
    Json results = Json::array();
    std::string shown_symbol;
    bool translated = false;
    std::vector<SettingsRecord> used_settings;  // saved once, after every terminal had its turn
  };

  Outcome run(const Request& request, Json cfg);
  // Sizes, names and hands over one terminal's order, adding its result to `out`.
  void dispatch_one(const Request& request, const Json& terminal, Json& cfg,
                    const std::string& today, Outcome& out);
  double nt8_price(const Request& request);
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
