#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/order_sizing.hpp"
#include "core/recorders.hpp"
#include "core/terminals.hpp"
#include "persistence/config_store.hpp"
#include "platform/background_task.hpp"
#include "tradingview/capture_forwards.hpp"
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
// the MT5 terminals: an opened position becomes BUY or SELL, a position that goes away CLOSE.
// Only positions it copied are closed; what it saw is remembered per account across restarts.
// It also keeps the last price of every symbol seen, for the NT8 basis gap.
class TvPoller final : public PollerControl {
 public:
  TvPoller(ConfigStore& config, PaperTradingRest& rest, Terminals& terminals, OrderSizing& sizing,
           TradeRecorder& recorder, const CaptureForwards& capture, PaperPositionMemory& memory,
           clock::Clock clock = clock::system_now);
  ~TvPoller() override;

  // Starts the thread "tv-poller" unless it runs. `api_base` is where the calls go: the cookie
  // is sent only over https or to a loopback address, so any other base is refused with one
  // ERROR and the poller does not start.
  bool start(const std::string& api_base);
  void stop();

  PollerStatus get_status() const override;
  void reset_state() override;

  // The last price seen for exactly this symbol, 0.0 when none.
  double get_last_price(const std::string& symbol) const;

  // One pass of the loop; answers the pause before the next one. The thread runs it; tests
  // call it directly.
  std::chrono::milliseconds run_pass();

  // How long a copy of the capture keeps the poller from copying the same trade.
  static constexpr auto kCaptureWindow = std::chrono::seconds(60);

 private:
  struct HttpFailure {
    int status;
  };

  std::chrono::milliseconds guarded_part(const std::string& session_id, double interval);
  void poll_once(const std::string& session_id, const std::string& account);
  // Works through one positions list against what `remembered` holds; `remembered` follows
  // every step, so a failure part-way keeps what was already sent.
  void compare(const std::vector<std::pair<std::string, ReadEntry>>& current, Json& remembered,
               bool paused);
  void open_position(const PaperPosition& position, const std::string& action, Json& remembered,
                     bool paused);
  void close_position(const RememberedPosition& position);
  Json dispatch(const std::string& action, const std::string& tv_symbol, double stop, double target,
                std::optional<double> sl_distance);
  double read_interval(const Json& cfg);
  void set_status(bool connected, const std::string& error, std::optional<std::string> account);

  ConfigStore& config_;
  PaperTradingRest& rest_;
  Terminals& terminals_;
  OrderSizing& sizing_;
  TradeRecorder& recorder_;
  const CaptureForwards& capture_;
  PaperPositionMemory& memory_;
  clock::Clock clock_;

  // Shared with the dashboard and the fan-out; held only for a copy or an update.
  mutable std::mutex mutex_;
  PollerStatus status_;
  std::map<std::string, double> prices_;

  // The poller thread's own.
  int consecutive_errors_ = 0;
  bool standby_ = false;
  bool interval_warned_ = false;

  logging::Logger log_{"korvane.tv_poller"};
  platform::BackgroundTask task_;
};

}  // namespace korvane::tradingview
