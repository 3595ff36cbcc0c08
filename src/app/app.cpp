#include "app/app.hpp"

#include "platform/desktop.hpp"

namespace korvane {
namespace {

const std::string kRule(60, '=');

}  // namespace

App::App(Options options, std::string version)
    : options_(std::move(options)), version_(std::move(version)), config_(options_.home) {
  config_.prepare();
  const auto log_file = options_.home / "Log" / "korvane.log";
  logging::init({.log_file = log_file});
  log_.info("%s", kRule);
  log_.info("Korvane starting — log file: %s", log_file.string());
  log_.info("%s", kRule);
}

int App::run() {
  log_.info("%s", kRule);
  log_.info("  Korvane — Initializing Architecture...");
  log_.info("%s", kRule);
  platform::wait_for_termination_request();
  log_.info("Encerrando Korvane e TradingView pelo System Tray.");
  platform::exit_now(0);
}

}  // namespace korvane
