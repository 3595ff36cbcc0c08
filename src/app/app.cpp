#include "app/app.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "core/close_all.hpp"
#include "core/log_routes.hpp"
#include "core/page_files.hpp"
#include "core/request_guard.hpp"
#include "core/signal_input.hpp"
#include "core/signal_routes.hpp"
#include "mt5/appdata_resolver.hpp"
#include "platform/desktop.hpp"
#include "platform/paths.hpp"
#include "platform/threads.hpp"
#include "platform/tray.hpp"
#include "tradingview/heartbeat_routes.hpp"
#include "util/clock.hpp"

namespace korvane {
namespace {

const std::string kRule(60, '=');
const std::string kErrorTitle = "Korvane — Erro";

}  // namespace

App::App(Options options, std::string version)
    : options_(std::move(options)),
      version_(std::move(version)),
      config_(options_.home),
      logging_ready_(config_, options_.home),
      positions_(options_.resources),
      trade_log_(options_.home),
      symbols_(options_.resources, config_),
      mt5_(options_.mt5_data_root.value_or(mt5::default_data_root()), config_),
      nt8_({.port_first = options_.nt8_port_first, .port_last = options_.nt8_port_last}),
      paper_memory_(config_.config_file().parent_path() / "paper_positions.json"),
      paper_rest_(options_.tv_api_base),
      poller_(config_, paper_rest_, connectors_, sizing_, records_, capture_forwards_,
              paper_memory_),
      fan_out_(config_, connectors_, sizing_, records_, records_, prices_),
      result_collector_(config_, connectors_, connectors_, records_),
      cdp_({.port = options_.cdp_port, .monitor_script = options_.resources / "monitor_script.js"},
           captured_traffic(), events_),
      launcher_({.cdp_port = options_.cdp_port,
                 .configured_path =
                     [this] {
                       try {
                         const auto config = config_.read_config();
                         const auto it = config->find("tradingview_path");
                         return it != config->end() && it->is_string() ? it->get<std::string>()
                                                                       : std::string();
                       } catch (const std::exception&) {
                         return std::string();
                       }
                     }}),
      updater_({.record_url = options_.update_url,
                .current_version = version_,
                .public_key = shell::built_in_update_public_key(),
                .install_dir = platform::executable_dir()},
               latest_version_) {
  add_routes();
  dashboard_.set_capture(&cdp_);
  dashboard_.set_poller(&poller_);
  // A trade captured from TradingView Desktop takes the webhook's road; the poller hears of it
  // so that a Paper Trading trade both sources see is copied once.
  tv_decoder_.set_trade_callback([this](const Json& trade) {
    fan_out_.handle_cdp_trade(trade);
    capture_forwards_.record(trade.value("symbol", std::string()),
                             trade.value("action", std::string()), clock::system_now());
  });
  // The ring kept the lines so far; from here each new one also goes to the open pages.
  connect_log_ring(events_);
  // Lines and tracked positions still on their way reach their files before any way to end
  // the process (quit, logout, a termination request, the updater) ends it.
  platform::set_exit_preparation([this] {
    positions_.flush();
    logging::flush_queue();
  });
}

App::LoggingReady::LoggingReady(ConfigStore& config, const std::filesystem::path& home) {
  config.prepare();
  const auto log_file = home / "Log" / "korvane.log";
  logging::init({.log_file = log_file});
  // Diagnostic lines leave the request path: one writer thread empties their queue.
  logging::start_queue([] { platform::set_current_thread_name("log-writer"); });
  const logging::Logger log("korvane.server");
  log.info("%s", kRule);
  log.info("Korvane starting — log file: %s", log_file.string());
  log.info("%s", kRule);
}

App::~App() {
  platform::set_exit_preparation({});
  logging::flush_queue();
  logging::dashboard_ring().set_broadcast(nullptr);
}

void App::add_routes() {
  install_request_guard(http_, options_.port);
  add_log_routes(http_, events_);
  http_.router().add("POST", "/api/logout", [this](const http::Request&) { return logout(); });
  add_signal_routes(http_.router(), fan_out_,
                    [this](const std::optional<std::string>& tid) { return close_all(tid); });
  dashboard_.add_routes(http_.router());
  add_page_file_routes(http_, options_.resources / "static");
  tradingview::add_heartbeat_routes(http_.router(), cdp_, options_.port);
}

tradingview::TrafficDecoder& App::captured_traffic() {
  if (options_.cdp_trace.empty()) return tv_decoder_;
  traffic_trace_ = std::make_unique<tradingview::TrafficTrace>(options_.cdp_trace, tv_decoder_);
  return *traffic_trace_;
}

Json App::close_all(const std::optional<std::string>& terminal_id) {
  return execute_close_all(connectors_, records_, terminal_id);
}

int App::run() {
  check_single_instance();

  log_.info("%s", kRule);
  log_.info("  Korvane — Initializing Architecture...");
  log_.info("%s", kRule);
  positions_.init();

  if (!options_.no_update_check) {
    log_.info("🔎 Verificando atualizações em %s ...", options_.update_url);
    updater_.check_for_updates();  // ends the process when an update was started
  }

  log_.info("%s", kRule);
  log_.info("  TradingView ➔ MT5/NT8 Korvane — Motor Ativado!");
  log_.info("%s", kRule);

  mt5_.start_scanner();
  // The NT8 sweep starts here too: headless, no dashboard lists the terminals, and the first
  // webhook would otherwise miss every NinjaTrader strategy.
  nt8_.start_sweep();
  tv_decoder_.start();
  // Paper Trading: what was copied before the restart is not copied again.
  paper_memory_.load();
  poller_.start(options_.tv_api_base);
  result_collector_.start();

  const auto address = "http://127.0.0.1:" + std::to_string(options_.port);
  log_.info("Dashboard: %s", address);
  log_.info("Webhook URL: %s/webhook", address);
  log_.info("%s", kRule);
  serve_http();
  fan_out_.warn_if_no_secret();
  cdp_.start();
  start_tradingview();
  if (!options_.no_browser) start_browser_opener();

  run_tray_or_wait();
}

void App::run_tray_or_wait() {
  if (!options_.headless && platform::system_tray_supported()) {
    shell::TrayIcon tray(options_.resources, options_.port, *this);
    tray.run();  // returns only when the tray cannot run; the service keeps running below
  }
  // Headless, or without a tray: wait for SIGINT/SIGTERM (a console close on Windows) and run
  // the tray's quit path.
  platform::wait_for_termination_request();
  App::quit();
}

bool App::ensure_tradingview_with_debug() {
  if (options_.no_tradingview) return false;
  return launcher_.ensure_tradingview_with_debug();
}

void App::check_single_instance() {
  if (!http::local_port_answers(options_.port, 1000)) return;
  platform::show_error_box(kErrorTitle,
                           "O Korvane já está em execução!\n"
                           "\n"
                           "Verifique o ícone na barra de tarefas (perto do relógio).\n"
                           "Clique nele para abrir o Dashboard.",
                           options_.headless);
  platform::exit_now(0);
}

void App::serve_http() {
  try {
    http_.listen("0.0.0.0", options_.port);
  } catch (const std::system_error& e) {
    // A Korvane whose webhook is dead must not look healthy.
    log_.error("❌ Não foi possível abrir a porta %d do serviço HTTP: %s", options_.port, e.what());
    platform::show_error_box(kErrorTitle,
                             py_format("Não foi possível abrir a porta %d do serviço HTTP:\n%s\n"
                                       "\nO webhook e o Dashboard não funcionariam. Feche o "
                                       "programa que usa esta porta e inicie o Korvane de novo.",
                                       options_.port, e.what()),
                             options_.headless);
    platform::exit_now(1);
  }
  http_.start();
}

void App::start_browser_opener() {
  platform::start_daemon_thread("browser-opener", [this] {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (http::local_port_answers(options_.port, 500)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    log_.info("🌐 Opening Dashboard in browser...");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    platform::open_browser(py_format("http://127.0.0.1:%d/?v=%d", options_.port, seconds));
  });
}

http::Response App::logout() {
  log_.info("🔓 Encerrando Korvane e TradingView...");
  // The answer leaves first; the process ends half a second later.
  platform::start_daemon_thread("logout", [this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    close_tradingview();
    platform::exit_now(0);
  });
  return http::Response::json(200,
                              {{"status", "ok"}, {"message", "Korvane e TradingView encerrados."}});
}

void App::quit() {
  log_.info("Encerrando Korvane e TradingView pelo System Tray.");
  close_tradingview();
  platform::exit_now(0);
}

void App::start_tradingview() {
  if (options_.no_tradingview) return;
  // On a worker: a restart of TradingView takes tens of seconds, the webhook serves meanwhile.
  launcher_task_.start("tv-launcher", [this](platform::BackgroundTask&) {
    if (launcher_.ensure_tradingview_with_debug()) return;
    log_.warning("⚠️ TradingView Desktop não detectado. O CDP injector ficará aguardando.");
    log_.warning("⚠️ Instale o TradingView Desktop e reinicie o Korvane.");
  });
}

void App::close_tradingview() {
  if (options_.no_tradingview) return;
  try {
    launcher_.kill_tradingview();
  } catch (const std::exception&) {
    // Quitting goes on whatever happened to TradingView.
  }
}

}  // namespace korvane
