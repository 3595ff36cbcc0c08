#pragma once

#include <string>
#include <vector>

#include "util/json_text.hpp"

namespace korvane::tradingview {

// The CDP session's status record, as the dashboard shows it.
struct CdpStatus {
  bool connected = false;  // a TradingView page was found; its WebSocket is (being) opened
  bool injected = false;   // network capture is active
  std::string error;       // the last waiting or failure text
  std::string page_title;  // the last page attached, at most 60 characters
  std::vector<std::string> pages{};     // the titles of the pages attached now
  bool without_debug_port = false;      // TradingView runs, but not with the debugging port
  std::vector<std::string> accounts{};  // the broker accounts seen in the traffic
};

// The Paper Trading poller's status record.
struct PollerStatus {
  bool connected = false;
  std::string error;       // the status text for the dashboard; empty when all is well
  std::string account_id;  // the paper-trading account polled, "" before one is found
};

// The capture of TradingView Desktop, as the dashboard reaches it: called from HTTP workers.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  [[nodiscard]] virtual CdpStatus get_status() const = 0;
  // The monitor script's report (POST /api/cdp_heartbeat): `ts` and `positions`.
  virtual void update_heartbeat(const Json& report) = 0;
};

// The Paper Trading poller, as the dashboard reaches it: called from HTTP workers.
class PollerControl {
 public:
  virtual ~PollerControl() = default;
  [[nodiscard]] virtual PollerStatus get_status() const = 0;
  // After a new session id is saved: look for the account again.
  virtual void reset_state() = 0;
};

}  // namespace korvane::tradingview
