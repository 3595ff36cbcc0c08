#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/alert_memory.hpp"
#include "core/terminal_ports.hpp"
#include "model/trade_event.hpp"
#include "persistence/config_store.hpp"
#include "util/json_text.hpp"
#include "util/logging.hpp"

namespace korvane {

// What the fan-out reaches, handed in by App: the connectors, sizing and translation, and
// the recorders. Each is a plain callable so the pipeline stays free of the modules' types.
struct FanOutPorts {
  TerminalPorts terminals;

  // The lot for one terminal, or nullopt when blocked. `account_info` is null when absent.
  std::function<std::optional<double>(Json& settings, const Json& account_info,
                                      std::optional<double> sl_distance)>
      calculate_lot;
  std::function<std::string(const std::string& symbol, const std::string& map_file)> translate;
  std::function<std::string(const std::string& symbol, const std::string& map_file,
                            const std::string& contract_mode)>
      translate_for_nt8;

  std::function<void(const std::string& event_type, const TradeEventFields& fields)> log_event;
  std::function<void(const std::string& symbol, const std::string& side, double sl, double tp,
                     double price, const std::vector<std::string>& terminals)>
      position_opened;
  std::function<void(const std::string& symbol, double sl, double tp, double price)>
      position_modified;
  std::function<void(const std::string& symbol)> position_closed;
  std::function<void(const std::string& event, const Json& body)> push_event;

  // Last TradingView prices for the NT8 basis gap; 0.0 when unknown.
  std::function<double(const std::string& symbol)> cdp_last_price;
  std::function<double(const std::string& symbol)> poller_last_price;

  // Today's local date (YYYY-MM-DD), for the daily reset of the settings that were used.
  std::function<std::string()> today;
};

struct HttpAnswer {
  int status = 200;
  Json body;
};

// Turns one signal into one order per terminal: the webhook and the TradingView Desktop
// capture share this pipeline.
class FanOut {
 public:
  FanOut(ConfigStore& config, FanOutPorts ports);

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
  };

  Outcome run(const Request& request, Json cfg);
  double nt8_price(const Request& request);
  HttpAnswer refuse_repeat(const AlertMemory::Claim& alert, const Json& body);

  ConfigStore& config_;
  FanOutPorts ports_;
  AlertMemory alerts_;
  logging::Logger log_{"korvane.server"};
};

}  // namespace korvane
