#pragma once

#include <string>

#include "app/options.hpp"
#include "mt5/mt5_manager.hpp"
#include "persistence/config_store.hpp"
#include "util/logging.hpp"

namespace korvane {

// The composition root: owns every subsystem object, wires their callbacks and runs the
// start-up order.
class App {
 public:
  // Initialisation: Config/ is prepared, logging is set up and the first lines are written.
  App(Options options, std::string version);

  // The start-up sequence; returns the process's exit code when the main loop ends.
  int run();

 private:
  Options options_;
  std::string version_;
  ConfigStore config_;
  mt5::Mt5Manager mt5_;
  logging::Logger log_{"korvane.server"};
};

}  // namespace korvane
