#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/recorders.hpp"
#include "core/terminals.hpp"
#include "persistence/config_store.hpp"
#include "platform/background_task.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "util/logging.hpp"

namespace korvane {

// What the result collection needs of the MT5 connector besides its terminal list. Called on
// the "result-checker" thread.
class ExecutionResults {
 public:
  virtual ~ExecutionResults() = default;
  // Takes one terminal's execution result (the file is gone once it is handed out).
  [[nodiscard]] virtual std::optional<Json> check_execution_result(
      const std::string& terminal_id) = 0;
};

// Collects the Expert Advisors' execution results every 2 seconds on "result-checker" and
// books their losses into the settings the lot sizer checks.
class ResultCollector {
 public:
  ResultCollector(ConfigStore& config, Terminals& terminals, ExecutionResults& results,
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
  Terminals& terminals_;
  ExecutionResults& results_;
  TradeRecorder& recorder_;
  clock::Clock clock_;
  logging::Logger log_{"korvane.server"};
  platform::BackgroundTask task_;  // last: stops before the members it uses go
};

}  // namespace korvane
