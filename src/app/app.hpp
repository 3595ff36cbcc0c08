#pragma once

#include <string>

#include "app/options.hpp"
#include "core/event_stream.hpp"
#include "core/http_server.hpp"
#include "persistence/config_store.hpp"
#include "util/logging.hpp"

namespace korvane {

// The composition root: owns every subsystem object, wires their callbacks and runs the
// start-up order.
class App {
 public:
  // Initialisation: Config/ is prepared, logging is set up, the first lines are written and
  // the HTTP application gets its routes.
  App(Options options, std::string version);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start-up sequence; the process ends inside it (quit, logout, a second instance).
  int run();

  // Where the routes of the other subsystems (webhook, close-all, dashboard API) join.
  http::Router& routes() { return http_.router(); }

 private:
  void add_routes();
  void check_single_instance();
  void serve_http();
  void start_browser_opener();
  http::Response logout();
  [[noreturn]] void quit();

  Options options_;
  std::string version_;
  ConfigStore config_;
  logging::Logger log_{"korvane.server"};
  EventStream events_;
  http::Server http_;
};

}  // namespace korvane
