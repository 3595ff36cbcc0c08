#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <atomic>

#include "core/fan_out.hpp"
#include "core/position_copies.hpp"
#include "persistence/config_store.hpp"
#include "platform/background_task.hpp"
#include "tradingview/paper_position.hpp"
#include "tradingview/paper_position_memory.hpp"
#include "tradingview/paper_trading_rest.hpp"
#include "tradingview/tv_status.hpp"
#include "util/clock.hpp"
#include "util/logging.hpp"

namespace korvane::tradingview {

// Status texts the dashboard shows.
inline constexpr const char* kStatusWaiting = "Aguardando. Use Webhook ou instale o Userscript.";
inline constexpr const char* kStatusStandby =
    "API REST indisponível. Use Webhook (POST /webhook) ou Userscript.";
inline constexpr const char* kStatusConnecting = "Conectando ao TradingView...";
inline constexpr const char* kStatusExpired = "Session expirada. Atualize o sessionid.";

// Polls the Paper Trading positions of the user's first account and copies their changes to
// the MT5 terminals through the order road: an opened position becomes BUY or SELL (recorded
// in the copies ledger), a position that goes away CLOSE to the terminals that hold its copy.
// What it saw is remembered per account across restarts. It also keeps the last price of
// every symbol seen, for the NT8 basis gap.
class TvPoller final : public PollerControl {
 public:
  TvPoller(ConfigStore& config, PaperTradingRest& rest, FanOut& fan_out, PositionCopies& copies,
           PaperPositionMemory& memory);
  ~TvPoller() override;

  // Starts the thread "tv-poller" unless it runs. `api_base` is where the calls go: the cookie
  // is sent only over https or to a loopback address, so any other base is refused with one
  // ERROR and the poller does not start.
  bool start(const std::string& api_base);
  void stop();

  PollerStatus get_status() const override;
  // A new session id: the account is searched again at once (the loop is woken).
  void reset_state() override;

  // The last price seen for exactly this symbol, 0.0 when none.
  double get_last_price(const std::string& symbol) const;

  // One pass of the loop; answers the pause before the next one. The thread runs it; tests
  // call it directly.
  std::chrono::milliseconds run_pass();

 private:
  struct HttpFailure {
    int status;
  };

  std::chrono::milliseconds guarded_part(const std::string& session_id, double interval);
  void poll_once(const std::string& session_id, const std::string& account);
  // Works through one positions list against what `remembered` holds; `remembered` follows
  // every step, so a failure part-way keeps what was already sent.
  void compare(const std::vector<std::pair<std::string, ReadEntry>>& current, Json& remembered,
               bool paused, const std::string& account);
  void open_position(const PaperPosition& position, const std::string& action, Json& remembered,
                     bool paused, const std::string& account);
  void close_position(const RememberedPosition& position, const std::string& account);
  double read_interval(const Json& cfg);
  void set_status(bool connected, const std::string& error, std::optional<std::string> account);

  ConfigStore& config_;
  PaperTradingRest& rest_;
  FanOut& fan_out_;
  PositionCopies& copies_;
  PaperPositionMemory& memory_;

  // Shared with the dashboard and the fan-out; held only for a copy or an update.
  mutable std::mutex mutex_;
  PollerStatus status_;
  std::map<std::string, double> prices_;

  // The poller thread's own.
  int consecutive_errors_ = 0;
  bool standby_ = false;
  bool interval_warned_ = false;
  bool empty_seen_ = false;  // the last answer was an empty list after positions were open
  std::atomic<bool> session_changed_{false};

  logging::Logger log_{"korvane.tv_poller"};
  platform::BackgroundTask task_;
};

}  // namespace korvane::tradingview
