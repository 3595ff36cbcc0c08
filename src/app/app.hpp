#pragma once

#include <string>

#include "app/options.hpp"
#include "core/event_stream.hpp"
#include "core/fan_out.hpp"
#include "core/http_server.hpp"
#include "core/result_collector.hpp"
#include "mt5/mt5_manager.hpp"
#include "nt8/nt8_manager.hpp"
#include "persistence/config_store.hpp"
#include "persistence/position_tracker.hpp"
#include "persistence/trade_log.hpp"
#include "sizing/symbol_mapper.hpp"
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
  bool initialise();
  void add_routes();
  TerminalPorts terminal_ports();
  FanOutPorts fan_out_ports();
  ResultCollectorPorts result_collector_ports();
  Json mt5_terminal_list() const;
  Json close_all(const std::optional<std::string>& terminal_id);
  void check_single_instance();
  void serve_http();
  void start_browser_opener();
  http::Response logout();
  [[noreturn]] void quit();

  Options options_;
  std::string version_;
  ConfigStore config_;
  logging::Logger log_{"korvane.server"};
  bool initialised_;
  EventStream events_;
  http::Server http_;
  PositionTracker positions_;
  TradeLog trade_log_;
  SymbolMapper symbols_;
  mt5::Mt5Manager mt5_;
  Nt8Manager nt8_;
  FanOut fan_out_;
  ResultCollector result_collector_;
};

}  // namespace korvane
