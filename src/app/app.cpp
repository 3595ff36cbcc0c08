#include "app/app.hpp"

#include "mt5/appdata_resolver.hpp"
#include "platform/desktop.hpp"

namespace korvane {
namespace {

const std::string kRule(60, '=');

}  // namespace

App::App(Options options, std::string version)
    : options_(std::move(options)),
      version_(std::move(version)),
      config_(options_.home),
      mt5_(options_.mt5_data_root.value_or(mt5::default_data_root()), config_) {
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
  // MT5: the scanner
  mt5_.start_scanner();
  platform::wait_for_termination_request();
  log_.info("Encerrando Korvane e TradingView pelo System Tray.");
  platform::exit_now(0);
}

}  // namespace korvane
