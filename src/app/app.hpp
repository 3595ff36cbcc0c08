#pragma once

#include <atomic>
#include <string>

#include "app/capture_book_adapter.hpp"
#include "app/options.hpp"
#include "app/order_sizing_adapter.hpp"
#include "app/trade_records.hpp"
#include "app/tradingview_prices.hpp"
#include "core/capture_trades.hpp"
#include "core/connectors.hpp"
#include "core/dashboard_key.hpp"
#include "core/event_stream.hpp"
#include "core/fan_out.hpp"
#include "core/order_doors.hpp"
#include "core/position_copies.hpp"
#include "core/result_collector.hpp"
#include "core/webhook_intake.hpp"
#include "http/http_server.hpp"
#include "mt5/mt5_manager.hpp"
#include "nt8/nt8_manager.hpp"
#include "persistence/config_store.hpp"
#include "persistence/copies_ledger.hpp"
#include "persistence/position_tracker.hpp"
#include "persistence/trade_log.hpp"
#include "platform/paths.hpp"
#include "shell/auto_updater.hpp"
#include "shell/autostart_switch.hpp"
#include "shell/dashboard_api.hpp"
#include "shell/tray.hpp"
#include "shell/update_status.hpp"
#include "sizing/symbol_mapper.hpp"
#include "tradingview/cdp_injector.hpp"
#include "tradingview/paper_position_memory.hpp"
#include "tradingview/paper_trading_rest.hpp"
#include "tradingview/traffic_trace.hpp"
#include "tradingview/tv_decoder.hpp"
#include "tradingview/tv_launcher.hpp"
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
  ~App() override;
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
  // POST /api/tradingview/restart: TradingView again, with the debugging port (202 at once).
  http::Response restart_tradingview();
  [[noreturn]] void run_tray_or_wait();
  bool ensure_tradingview_with_debug() override;
  [[noreturn]] void quit() override;
  std::string install_update() override;
  // Why an update may not be installed now ("" when it may): a signal queued or on its way.
  [[nodiscard]] std::string trading_busy() const;
  void start_update_check();
  tradingview::TrafficDecoder& captured_traffic();
  void start_tradingview();
  // The first start makes the configuration with a webhook secret.
  void create_configuration();
  // What must reach its destination before the process ends (every way to end runs it): the
  // doors close, then the connectors, the positions and the log are drained.
  void prepare_exit();
  // The end was called off (Windows cancelled the end of the session): orders enter again.
  void exit_called_off();
  CopiesLedger::Entries seed_copies();
  void close_tradingview();

  Options options_;
  std::string version_;
  ConfigStore config_;
  LoggingReady logging_ready_;
  logging::Logger log_{"korvane.server"};
  // Every dashboard request carries it (Config/dashboard.key, made at the first start).
  DashboardKey dashboard_key_;
  EventStream events_;
  http::Server http_;
  PositionTracker positions_;
  TradeLog trade_log_;
  SymbolMapper symbols_;
  mt5::Mt5Manager mt5_;
  Nt8Manager nt8_;
  // The order road reaches every terminal through these, in this order.
  Connectors connectors_{&mt5_, &nt8_};
  ActivityLog activity_;
  TradeRecords records_{trade_log_, events_, positions_, activity_};
  OrderSizingAdapter sizing_{symbols_};
  // Decodes what the CDP session captures of TradingView Desktop; its price map is the
  // fan-out's CDP price look-up (the Paper Trading poller joins there too).
  tradingview::TvDecoder tv_decoder_;
  tradingview::PaperPositionMemory paper_memory_;
  tradingview::HttpsPaperTradingRest paper_rest_;
  // The order road: every source plans and sends through the fan-out; the copies of positions
  // (the capture's, the poller's) are kept in the ledger.
  TradingViewPrices prices_{tv_decoder_.prices(), poller_};
  CopiesLedger copies_ledger_;
  OrderDoors doors_;  // closed first by the exit preparation
  FanOut fan_out_;
  PositionCopies copies_;
  WebhookIntake webhook_;
  CaptureTrades capture_trades_;
  CaptureBookAdapter capture_book_{copies_ledger_, config_};
  tradingview::TvPoller poller_;
  ResultCollector result_collector_;
  // The dashboard's routes; the TradingView capture and poller are handed to it once they exist.
  shell::UpdateStatus update_status_;
  shell::DashboardApi dashboard_{{config_, connectors_, webhook_, trade_log_, symbols_, positions_,
                                  update_status_, version_, platform::executable_dir()}};
  // TradingView Desktop capture: the CDP session hands the page's traffic to the decoder.
  std::unique_ptr<tradingview::TrafficTrace> traffic_trace_;
  tradingview::CdpInjector cdp_;
  tradingview::TvLauncher launcher_;
  shell::AutoUpdater updater_;
  // "Iniciar com o Windows": the log-on entry for this program (tray, dashboard, updates).
  shell::AutostartSwitch autostart_{platform::executable_path()};
  std::atomic<bool> restarting_tradingview_{false};
  std::atomic<bool> serving_{false};  // the HTTP service listens: orders may come
  // Last: stopped before the members they use go.
  platform::BackgroundTask launcher_task_;  // start-up never waits for TradingView
  platform::BackgroundTask update_task_;    // the update check never holds up the service
  platform::BackgroundTask browser_task_;   // opens the dashboard once the port answers
  platform::BackgroundTask restart_task_;   // the dashboard's TradingView restart
  platform::BackgroundTask install_task_;   // the trader's update install, after the answer
  platform::BackgroundTask logout_task_;    // ends the process after the logout's answer
};

}  // namespace korvane
