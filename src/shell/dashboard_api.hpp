#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "core/connectors.hpp"
#include "core/webhook_intake.hpp"
#include "http/http_server.hpp"
#include "persistence/config_store.hpp"
#include "persistence/position_tracker.hpp"
#include "persistence/trade_log.hpp"
#include "shell/update_status.hpp"
#include "sizing/symbol_mapper.hpp"
#include "tradingview/tv_status.hpp"
#include "util/logging.hpp"

namespace korvane::shell {

// What the dashboard's routes read and change; each belongs to its own module.
struct DashboardParts {
  ConfigStore& config;
  Connectors terminals;
  WebhookIntake& webhook;  // the dry run of an alert
  const TradeLog& trade_log;
  const SymbolMapper& symbols;
  const PositionTracker& positions;
  const UpdateStatus& update_status;
  std::string version;
  std::filesystem::path install_dir;  // update.log's last lines reach the dashboard
};

// The REST routes of the dashboard pages: terminals with their settings, the configuration
// view, partial saves, the TradingView session and status, the day's trade log, symbol maps,
// tracked positions, export and import, the pause switch, the alert dry run, the version and
// the generated webhook secret. It also guards the webhook with the sender rules its settings
// hold (webhook_access_guard).
// The routes keep no state: each request loads what it needs and saves before it answers.
class DashboardApi {
 public:
  explicit DashboardApi(DashboardParts parts);

  // The TradingView capture and the Paper Trading poller, once they exist. Until then (or with
  // null) their status reads as the initial record: not connected, empty texts.
  void set_capture(const tradingview::CaptureControl* capture) { capture_ = capture; }
  void set_poller(tradingview::PollerControl* poller) { poller_ = poller; }

  void add_routes(http::Router& router);

  http::Response terminals() const;
  http::Response config_view() const;
  http::Response save_config(const http::Request& request);
  http::Response save_session(const http::Request& request);
  http::Response tv_status() const;
  http::Response trade_logs(const http::Request& request) const;
  http::Response symbol_maps() const;
  http::Response positions() const;
  http::Response export_config() const;
  http::Response import_config(const http::Request& request);
  http::Response set_pause(const http::Request& request);
  http::Response preview(const http::Request& request);
  http::Response version() const;
  // A new webhook secret of 32 characters from the system's random source, stored protected
  // and answered this once.
  http::Response generate_secret();
  // The stored secret, for the alert builder: the first start makes one nobody has seen yet.
  http::Response reveal_secret();

 private:
  DashboardParts parts_;
  std::atomic<const tradingview::CaptureControl*> capture_{nullptr};
  std::atomic<tradingview::PollerControl*> poller_{nullptr};
  logging::Logger log_{"korvane.server"};
};

// A configuration import may be larger than other request bodies.
inline constexpr std::size_t kImportBodyLimit = std::size_t{10} * 1024 * 1024;

}  // namespace korvane::shell
