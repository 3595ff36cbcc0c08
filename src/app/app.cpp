#include "app/app.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "core/log_routes.hpp"
#include "core/page_files.hpp"
#include "core/request_guard.hpp"
#include "platform/desktop.hpp"
#include "platform/threads.hpp"

namespace korvane {
namespace {

const std::string kRule(60, '=');
const std::string kErrorTitle = "Korvane — Erro";

}  // namespace

App::App(Options options, std::string version)
    : options_(std::move(options)), version_(std::move(version)), config_(options_.home) {
  config_.prepare();
  const auto log_file = options_.home / "Log" / "korvane.log";
  logging::init({.log_file = log_file});
  log_.info("%s", kRule);
  log_.info("Korvane starting — log file: %s", log_file.string());
  log_.info("%s", kRule);
  add_routes();
  // The ring kept the lines so far; from here each new one also goes to the open pages.
  connect_log_ring(events_);
}

App::~App() {
  logging::dashboard_ring().set_broadcast(nullptr);
}

void App::add_routes() {
  install_request_guard(http_, options_.port);
  add_log_routes(http_, events_);
  http_.router().add("POST", "/api/logout", [this](const http::Request&) { return logout(); });
  add_page_file_routes(http_, options_.resources / "static");
}

int App::run() {
  check_single_instance();

  log_.info("%s", kRule);
  log_.info("  Korvane — Initializing Architecture...");
  log_.info("%s", kRule);

  log_.info("%s", kRule);
  log_.info("  TradingView ➔ MT5/NT8 Korvane — Motor Ativado!");
  log_.info("%s", kRule);

  const auto address = "http://127.0.0.1:" + std::to_string(options_.port);
  log_.info("Dashboard: %s", address);
  log_.info("Webhook URL: %s/webhook", address);
  log_.info("%s", kRule);
  serve_http();
  if (!options_.no_browser) start_browser_opener();

  // The tray icon takes the main thread once it exists; until then every platform waits
  // here for SIGINT/SIGTERM (a console close on Windows) and runs the tray's quit path.
  platform::wait_for_termination_request();
  quit();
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
  platform::start_daemon_thread("logout", [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    platform::exit_now(0);
  });
  return http::Response::json(200,
                              {{"status", "ok"}, {"message", "Korvane e TradingView encerrados."}});
}

void App::quit() {
  log_.info("Encerrando Korvane e TradingView pelo System Tray.");
  platform::exit_now(0);
}

}  // namespace korvane
