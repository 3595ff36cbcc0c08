#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/recorders.hpp"
#include "model/connector.hpp"
#include "persistence/config_store.hpp"
#include "platform/background_task.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "util/logging.hpp"

namespace korvane {

// Collects the Expert Advisors' execution results every 2 seconds on "result-checker" and
// books their losses into the settings the lot sizer checks.
class ResultCollector {
 public:
  // `mt5` lists the terminals whose `results` are collected.
  ResultCollector(ConfigStore& config, const Connector& mt5, ExecutionResults& results,
                  TradeRecorder& recorder, clock::Clock clock = clock::system_now);

  // One pass over the registered MT5 terminals.
  void pass();

  // Starts the background task; its first pass begins at once. It stops with the collector.
  void start();
  void stop();

 private:
  // One result taken from a terminal, and where it is booked.
  struct Taken {
    std::string terminal_id;
    Json account_info;
    Json result;
    std::string login;           // the account the result names, for the trade log
    std::string settings_login;  // the record it is booked on; empty: the terminal's own
    double profit = 0;
  };
  Taken taken_result(const std::string& terminal_id, const Json& account_info, Json result) const;

  ConfigStore& config_;
  const Connector& mt5_;
  ExecutionResults& results_;
  TradeRecorder& recorder_;
  clock::Clock clock_;
  logging::Logger log_{"korvane.server"};
  platform::BackgroundTask task_;  // last: stops before the members it uses go
};

}  // namespace korvane
