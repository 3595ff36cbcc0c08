#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/background_task.hpp"
#include "tradingview/http_trade.hpp"
#include "tradingview/known_positions.hpp"
#include "tradingview/symbol_prices.hpp"
#include "tradingview/trade_fields.hpp"
#include "tradingview/trade_memory.hpp"
#include "tradingview/traffic_decoder.hpp"
#include "util/clock.hpp"
#include "util/logging.hpp"

namespace korvane::tradingview {

// Recognises orders, closes, modifications and executions in TradingView Desktop's traffic
// and hands each trade, once, to the trade callback (the fan-out). Keeps the last price of
// every symbol for the NT8 orders.
class TvDecoder final : public TrafficDecoder {
 public:
  using TradeCallback = std::function<void(const Json& captured)>;

  // How long a fill may follow the close or reversal that asked for it.
  static constexpr auto kFillFollowsClose = std::chrono::seconds(10);
  // An HTTP close repeated within this time is the same close.
  static constexpr auto kCloseDebounce = std::chrono::seconds(2);
  // A captured POST whose answer does not come within this time is not copied.
  static constexpr auto kAnswerTimeout = std::chrono::seconds(30);

  explicit TvDecoder(clock::Clock clock = clock::system_now);
  ~TvDecoder() override;
  TvDecoder(const TvDecoder&) = delete;
  TvDecoder& operator=(const TvDecoder&) = delete;

  // Set before the capture starts; the callback runs on the session's thread.
  void set_trade_callback(TradeCallback callback);
  SymbolPrices& prices() { return prices_; }

  // Looks for POSTs left without an answer once a second.
  void start();

  void websocket_payload(std::string_view payload, FrameDirection direction) override;
  void http_post(const CapturedPost& post) override;
  void http_response(std::string_view request_id, int status) override;
  void http_failed(std::string_view request_id, std::string_view error_text) override;

  // One parsed WebSocket message; failures inside it are logged and end only this message.
  void dispatch_message(const Json& message, FrameDirection direction);
  // Drops, with one WARNING each, the POSTs whose answer is overdue.
  void expire_unanswered();

 private:
  // A captured POST waiting for the site's answer.
  struct HeldPost {
    HttpTradeKind kind;
    std::string symbol;
    std::optional<TradeFields> fields;  // an order's
    Json sl, tp;                        // a modification's, as they came
    clock::TimePoint since;
  };
  using Trades = std::vector<Json>;

  void quote_update(const Json& params);
  Trades order_placement(const Json& item, bool modify);
  Trades execution(const Json& item, bool from_execution_message);
  void snapshot(const Json& item);
  Trades position_close(const Json& item, bool reverse);

  // The entries and closes a fill or a market order makes, once. Takes `mutex_`.
  Trades entry_trades(const TradeFields& fields, bool is_fill);
  Trades close_trades(const std::string& symbol, bool reverse);
  Json entry_record(const TradeFields& fields, int direction, std::optional<double> lot);
  bool side_known(const TradeFields& fields) const;
  Trades released_post(const HeldPost& held);
  void forward(const Trades& trades);

  clock::Clock clock_;
  TradeCallback callback_;
  SymbolPrices prices_;
  logging::Logger log_{"korvane.cdp_injector"};

  std::mutex mutex_;  // guards what follows; never held across the callback
  TradeMemory memory_;
  KnownPositions positions_;
  // A close or reversal sent: the fill it causes (on this side; 0 any) is not copied again.
  struct AwaitedFill {
    int direction;
    clock::TimePoint since;
    std::optional<KnownPositions::Position> after;  // the position once it has filled
  };
  std::map<std::string, AwaitedFill> awaited_fills_;
  std::map<std::string, clock::TimePoint> last_http_close_;
  std::map<std::string, HeldPost, std::less<>> held_posts_;

  platform::BackgroundTask sweeper_;  // last: stopped before the state it reads goes
};

}  // namespace korvane::tradingview
