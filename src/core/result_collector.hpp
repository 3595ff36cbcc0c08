#pragma once

#include <functional>
#include <optional>
#include <string>

#include "model/trade_event.hpp"
#include "persistence/config_store.hpp"
#include "util/json_text.hpp"
#include "util/logging.hpp"

namespace korvane {

struct ResultCollectorPorts {
  std::function<Json()> mt5_terminals;
  // Takes one terminal's execution result (the file is gone once it is handed out).
  std::function<std::optional<Json>(const std::string& terminal_id)> check_execution_result;
  // Books a result's profit into a settings record (a loss adds to the daily counter).
  std::function<void(Json& settings, double profit)> record_trade_result;
  std::function<void(const std::string& event_type, const TradeEventFields& fields)> log_event;
  std::function<void(const std::string& event, const Json& body)> push_event;
};

// Collects the Expert Advisors' execution results every 2 seconds on "result-checker".
class ResultCollector {
 public:
  ResultCollector(ConfigStore& config, ResultCollectorPorts ports);

  // One pass over the registered MT5 terminals.
  void pass();

  // Starts the daemon thread; its first pass begins at once.
  void start();

 private:
  ConfigStore& config_;
  ResultCollectorPorts ports_;
  logging::Logger log_{"korvane.server"};
};

}  // namespace korvane
