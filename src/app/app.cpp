#include "app/app.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "core/close_all.hpp"
#include "core/copies_routes.hpp"
#include "core/log_routes.hpp"
#include "core/page_files.hpp"
#include "core/request_guard.hpp"
#include "core/signal_input.hpp"
#include "core/signal_routes.hpp"
#include "core/webhook_secret.hpp"
#include "model/app_settings.hpp"
#include "mt5/appdata_resolver.hpp"
#include "platform/desktop.hpp"
#include "platform/paths.hpp"
#include "platform/threads.hpp"
#include "platform/tray.hpp"
#include "tradingview/heartbeat_routes.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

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
      dashboard_key_(
          DashboardKey::load_or_create(config_.config_file().parent_path() / "dashboard.key")),
      positions_(options_.resources),
      trade_log_(options_.home),
      symbols_(options_.resources, config_),
      mt5_(options_.mt5_data_root.value_or(mt5::default_data_root()),
           [this] { return config_.read_config(); }),
      nt8_({.port_first = options_.nt8_port_first, .port_last = options_.nt8_port_last}),
      paper_memory_(config_.config_file().parent_path() / "paper_positions.json"),
      paper_rest_(options_.tv_api_base),
      copies_ledger_(config_.config_file().parent_path() / "copies.json"),
      fan_out_(config_, connectors_, sizing_, records_, records_, prices_),
      copies_(config_, connectors_, fan_out_, copies_ledger_, records_),
      webhook_(config_, fan_out_, records_),
      capture_trades_(config_, fan_out_, copies_),
      poller_(config_, paper_rest_, fan_out_, copies_, paper_memory_),
      result_collector_(config_, mt5_, mt5_, records_),
      cdp_({.port = options_.cdp_port,
            .monitor_script = options_.resources / "monitor_script.js",
            // With --no-tradingview a TradingView without the port is the trader's choice.
            .runs_without_port =
                [this] { return !options_.no_tradingview && launcher_.runs_without_debug_port(); },
            .accounts_seen = [this] { return tv_decoder_.accounts_seen(); }},
           captured_traffic(), events_),
      launcher_({.cdp_port = options_.cdp_port,
                 .configured_path =
                     [this] {
                       try {
                         return AppSettings::from_config(*config_.read_config()).tradingview_path;
                       } catch (const std::exception&) {
                         return std::string();
                       }
                     }}),
      updater_({.record_url = options_.update_url,
                .current_version = version_,
                .public_key = shell::built_in_update_public_key(),
                .install_dir = platform::executable_dir(),
                .now = {}},
               update_status_) {
  create_configuration();
  add_routes();
  dashboard_.set_capture(&cdp_);
  dashboard_.set_poller(&poller_);
  // A trade captured from TradingView Desktop takes the order road; its copies are in the
  // ledger, so a Paper Trading trade the poller also sees is copied once.
  tv_decoder_.set_trade_callback([this](const Json& trade) { capture_trades_.handle(trade); });
  tv_decoder_.set_note_callback(
      [this](const Json& note) { events_.push("capture_not_copied", note); });
  tv_decoder_.set_book(&capture_book_);
  // The ring kept the lines so far; from here each new one also goes to the open pages.
  connect_log_ring(events_);
  fan_out_.set_doors(&doors_);
  // The fan-out tells the copies ledger of every order that left.
  fan_out_.set_observer(&copies_);
  // Every way to end the process (quit, logout, a termination request, the updater) runs this
  // first: destructors do not run in the product.
  platform::set_exit_preparation([this] { prepare_exit(); }, [this] { exit_called_off(); });
}

void App::create_configuration() {
  // Without a secret the webhook would trade for anyone who reaches it through a forwarder; an
  // existing configuration keeps what it holds (an empty secret there is the trader's choice).
  if (config_.create_if_missing(Json{{"webhook_secret", new_webhook_secret()}})) {
    const logging::Logger config_log("korvane.config");
    config_log.info(
        "🔑 First start: Config/config.json was made with a new webhook secret; the "
        "dashboard's alert builder shows it.");
  }
}

void App::prepare_exit() {
  // The doors close first: from here an order request is answered 503 and nothing new is
  // queued; the orders already inside reach their connectors before the drain begins.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (serving_) {
    log_.info("Korvane está encerrando: novas ordens são recusadas; gravando sinais pendentes.");
  }
  if (!doors_.close(deadline)) {
    log_.warning("%d order(s) were still being handed over when the exit's 5 s ran out.",
                 doors_.inside());
  }
  // Signals still queued leave in order and paced, within the same 5 s; what is left then is
  // told line by line, and its DISPATCH line says it failed.
  for (Connector* connector : connectors_) connector->drain(deadline);
  // The ledger and the alert memory are written at each change; the tracked positions and the
  // log lines may still be on their way.
  positions_.flush();
  logging::flush_queue();
}

void App::exit_called_off() {
  doors_.reopen();
  log_.info("O encerramento foi cancelado: o Korvane continua recebendo ordens.");
}

CopiesLedger::Entries App::seed_copies() {
  // The first start of a version with the ledger: the tracked positions (with the terminals
  // that took them) and what the poller copied before (its terminals were not recorded).
  CopiesLedger::Entries seed;
  const auto now = clock::system_now();
  const Json tracked = positions_.get_all_positions();
  for (const auto& [symbol, position] : tracked.items()) {
    CopyEntry entry;
    entry.symbol = symbol;
    entry.source = "tracked";
    entry.side = text::ascii_upper(position.value("side", std::string()));
    entry.first_seen = now;
    if (const auto it = position.find("terminals"); it != position.end() && it->is_array()) {
      for (const auto& id : *it) {
        if (id.is_string()) entry.terminals.push_back(id.get<std::string>());
      }
    }
    if (!entry.terminals.empty()) seed.push_back(std::move(entry));
  }
  for (const auto& [account, symbol, side] : paper_memory_.copied_positions()) {
    CopyEntry entry;
    entry.symbol = symbol;
    entry.account = account;
    entry.source = "tv_paper";
    entry.side = side;
    entry.first_seen = now;
    entry.holders_unknown = true;
    seed.push_back(std::move(entry));
  }
  return seed;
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
  install_request_guard(http_, options_.port, dashboard_key_);
  http_.set_connection_limit(options_.max_connections);
  add_log_routes(http_, events_);
  http_.router().add("POST", "/api/logout", [this](const http::Request&) { return logout(); });
  http_.router().add("POST", "/api/update/install", [this](const http::Request&) {
    const auto refusal = install_update();
    if (!refusal.empty())
      return http::Response::json(409, {{"status", "error"}, {"message", refusal}});
    return http::Response::json(
        202, {{"status", "ok"}, {"message", "Instalando a atualização: o Korvane vai reiniciar."}});
  });
  http_.router().add("POST", "/api/tradingview/restart",
                     [this](const http::Request&) { return restart_tradingview(); });
  add_signal_routes(
      http_.router(), webhook_,
      [this](const std::optional<std::string>& tid) { return close_all(tid); }, doors_);
  dashboard_.add_routes(http_.router());
  add_copies_routes(http_.router(), copies_);
  shell::add_autostart_routes(http_.router(), autostart_);
  add_activity_routes(http_.router(), activity_);
  add_page_file_routes(http_, options_.resources / "static");
  tradingview::add_heartbeat_routes(http_.router(), cdp_, options_.port);
}

tradingview::TrafficDecoder& App::captured_traffic() {
  if (options_.cdp_trace.empty()) return tv_decoder_;
  traffic_trace_ = std::make_unique<tradingview::TrafficTrace>(options_.cdp_trace, tv_decoder_);
  return *traffic_trace_;
}

Json App::close_all(const std::optional<std::string>& terminal_id) {
  const auto inside = doors_.enter_or_throw();
  Json results = execute_close_all(connectors_, records_, terminal_id);
  std::vector<std::string> closed;
  for (const auto& result : results) {
    if (result.value("status", std::string()) == "closed")
      closed.push_back(result.value("terminal", std::string()));
  }
  copies_.closed_all(closed);
  return results;
}

int App::run() {
  check_single_instance();

  log_.info("%s", kRule);
  log_.info("  Korvane — Initializing Architecture...");
  log_.info("%s", kRule);
  positions_.init();

  // What an earlier update left is finished or rolled back before anything trades; a verified
  // package that waits is installed now (both end the process).
  updater_.resume_at_start(!options_.no_update_check);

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
  copies_ledger_.load([this] { return seed_copies(); });
  copies_.start();
  poller_.start(options_.tv_api_base);
  result_collector_.start();

  const auto address = "http://127.0.0.1:" + std::to_string(options_.port);
  log_.info("Dashboard: %s", address);
  log_.info("Webhook URL: %s/webhook", address);
  log_.info("%s", kRule);
  serve_http();
  // The address with the key goes to standard output only: the log file, the dashboard's log
  // ring and the live stream never hold it. A console start (make run) shows it there.
  const auto keyed =
      "Dashboard (with its key): " + dashboard_key_.dashboard_address(options_.port) + "\n";
  std::fputs(keyed.c_str(), stdout);
  std::fflush(stdout);
  serving_ = true;
  // The log-on entry follows an installed update or a moved folder.
  autostart_.follow(updater_.confirm_serving());
  webhook_.warn_if_no_secret();
  start_update_check();
  cdp_.start();
  start_tradingview();
  if (!options_.no_browser) start_browser_opener();

  run_tray_or_wait();
}

void App::run_tray_or_wait() {
  if (!options_.headless && platform::system_tray_supported()) {
    shell::TrayIcon tray(options_.resources, dashboard_key_.dashboard_address(options_.port), *this,
                         autostart_);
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
  browser_task_.start("browser-opener", [this](platform::BackgroundTask& task) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (http::local_port_answers(options_.port, 500)) break;
      if (!task.wait_for(std::chrono::milliseconds(500))) return;
    }
    log_.info("🌐 Opening Dashboard in browser...");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // The key becomes the page's cookie and leaves the address bar at once (a 303 to /).
    platform::open_browser(py_format("http://127.0.0.1:%d/?v=%d&key=%s", options_.port, seconds,
                                     dashboard_key_.value()));
  });
}

http::Response App::logout() {
  log_.info("🔓 Encerrando Korvane e TradingView...");
  // The answer leaves first; the exit begins half a second later, and TradingView is closed
  // once the queued signals are written.
  logout_task_.start("logout", [this](platform::BackgroundTask& task) {
    if (!task.wait_for(std::chrono::milliseconds(500))) return;
    platform::prepare_exit();
    close_tradingview();
    platform::exit_now(0);
  });
  return http::Response::json(200,
                              {{"status", "ok"}, {"message", "Korvane e TradingView encerrados."}});
}

void App::quit() {
  log_.info("Encerrando Korvane e TradingView pelo System Tray.");
  // The drain first: closing TradingView takes seconds, and Windows ends a closed console
  // about 5 s after the close.
  platform::prepare_exit();
  close_tradingview();
  platform::exit_now(0);
}

void App::start_update_check() {
  if (options_.no_update_check) return;
  update_task_.start("update-check", [this](platform::BackgroundTask&) {
    log_.info("🔎 Verificando atualizações em %s ...", options_.update_url);
    updater_.check_for_updates();
  });
}

std::string App::trading_busy() const {
  auto busy = static_cast<std::size_t>(std::max(fan_out_.in_progress(), 0));
  for (const Connector* connector : connectors_) busy += connector->waiting();
  if (busy == 0) return {};
  return std::to_string(busy) + " sinal(is) na fila ou a caminho dos terminais";
}

std::string App::install_update() {
  if (update_status_.get().ready.empty()) return "Nenhuma atualização pronta para instalar.";
  if (const auto busy = trading_busy(); !busy.empty()) {
    log_.warning("Atualização adiada: %s.", busy);
    return "Atualização adiada: " + busy + ". Tente de novo em instantes.";
  }
  // The answer leaves first; the install ends the process through the exit path.
  install_task_.start("update-install", [this](platform::BackgroundTask& task) {
    if (!task.wait_for(std::chrono::milliseconds(500))) return;
    if (!trading_busy().empty() || !updater_.install_now()) {
      log_.warning("A atualização não foi instalada agora.");
    }
  });
  return {};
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

http::Response App::restart_tradingview() {
  if (options_.no_tradingview) {
    return http::Response::json(409, {{"error", "TradingView Desktop is off (--no-tradingview)"}});
  }
  log_.info("🔄 Reiniciando TradingView com a porta de depuração (painel)...");
  // The launcher closes a TradingView without the port and starts it with the switch; it
  // takes turns with the start-up's launch, and a second press meanwhile adds nothing.
  if (restarting_tradingview_.exchange(true)) {
    return http::Response::json(202, {{"status", "restarting"}});
  }
  const auto restart = [this](platform::BackgroundTask&) {
    if (!launcher_.ensure_tradingview_with_debug()) {
      log_.warning(
          "⚠️ TradingView Desktop não pôde ser reiniciado com a porta de depuração.");
    }
    restarting_tradingview_ = false;
  };
  // The last restart cleared the flag as its last step: its thread is ending, joined here.
  if (!restart_task_.start("tv-restart", restart)) {
    restart_task_.stop();
    restart_task_.start("tv-restart", restart);
  }
  return http::Response::json(202, {{"status", "restarting"}});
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
