#pragma once

#include <string>

#include "app/options.hpp"
#include "app/order_sizing_adapter.hpp"
#include "app/terminal_connectors.hpp"
#include "app/trade_records.hpp"
#include "app/tradingview_prices.hpp"
#include "core/event_stream.hpp"
#include "core/fan_out.hpp"
#include "core/http_server.hpp"
#include "core/result_collector.hpp"
#include "mt5/mt5_manager.hpp"
#include "nt8/nt8_manager.hpp"
#include "persistence/config_store.hpp"
#include "persistence/position_tracker.hpp"
#include "persistence/trade_log.hpp"
#include "shell/auto_updater.hpp"
#include "shell/latest_version.hpp"
#include "shell/tray.hpp"
#include "sizing/symbol_mapper.hpp"
#include "tradingview/capture_forwards.hpp"
#include "tradingview/paper_position_memory.hpp"
#include "tradingview/paper_trading_rest.hpp"
#include "tradingview/tv_poller.hpp"
#include "util/logging.hpp"

namespace korvane {

// The composition root: owns every subsystem object, wires their callbacks and runs the
// start-up order.
class App : private shell::TrayCommands {
 public:
  // Initialisation: Config/ is prepared, logging is set up, the first lines are written and
  // the HTTP service gets its routes.
  App(Options options, std::string version);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start-up sequence; the process ends inside it (quit, logout, a second instance).
  int run();

 private:
  // Config/ first, then logging: nothing is logged before it is set up.
  struct LoggingReady {
    LoggingReady(ConfigStore& config, const std::filesystem::path& home);
  };

  void add_routes();
  Json close_all(const std::optional<std::string>& terminal_id);
  void check_single_instance();
  void serve_http();
  void start_browser_opener();
  http::Response logout();
  [[noreturn]] void run_tray_or_wait();
  bool ensure_tradingview_with_debug() override;
  [[noreturn]] void quit() override;

  Options options_;
  std::string version_;
  ConfigStore config_;
  LoggingReady logging_ready_;
  logging::Logger log_{"korvane.server"};
  EventStream events_;
  http::Server http_;
  PositionTracker positions_;
  TradeLog trade_log_;
  SymbolMapper symbols_;
  mt5::Mt5Manager mt5_;
  Nt8Manager nt8_;
  TerminalConnectors connectors_{mt5_, nt8_};
  TradeRecords records_{trade_log_, events_, positions_};
  OrderSizingAdapter sizing_{symbols_};
  // The Paper Trading poller. The capture's decoder records what it forwarded in
  // capture_forwards_, so a trade both sources see is copied once.
  tradingview::RecentCaptureForwards capture_forwards_;
  tradingview::PaperPositionMemory paper_memory_;
  tradingview::HttpsPaperTradingRest paper_rest_;
  tradingview::TvPoller poller_;
  TradingViewPrices prices_{poller_};  // the TradingView capture joins here
  FanOut fan_out_;
  ResultCollector result_collector_;
  shell::LatestVersion latest_version_;  // the dashboard's GET /api/version reads it
  shell::AutoUpdater updater_;
};

}  // namespace korvane
