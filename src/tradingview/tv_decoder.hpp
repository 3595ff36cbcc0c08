#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/background_task.hpp"
#include "tradingview/capture_book.hpp"
#include "tradingview/http_trade.hpp"
#include "tradingview/position_model.hpp"
#include "tradingview/symbol_prices.hpp"
#include "tradingview/trade_fields.hpp"
#include "tradingview/traffic_decoder.hpp"
#include "util/clock.hpp"
#include "util/logging.hpp"

namespace korvane::tradingview {

// Recognises orders, closes, modifications, fills and positions in TradingView Desktop's
// traffic, keeps the trader's positions (PositionModel) and hands the trade callback (the
// order road) the changes of a position's direction: an entry, a CLOSE, or CLOSE then the
// opposite entry. Fills are facts; a WebSocket placement is an expectation, copied on the
// first evidence of its fill or kPlacementWait after it when nothing says otherwise. Keeps
// the last price of every symbol for the NT8 orders.
class TvDecoder final : public TrafficDecoder {
 public:
  using TradeCallback = std::function<void(const Json& captured)>;
  // What the capture chose not to copy and why ({"symbol", "account", "reason"}): the stream
  // event "capture_not_copied".
  using NoteCallback = std::function<void(const Json& note)>;

  // A placement with no word of its fill, reject or cancel is copied after this time.
  static constexpr auto kPlacementWait = std::chrono::seconds(5);
  // How long a copied placement's fill is waited for; meanwhile snapshots that still show the
  // position as it was before the order do not count.
  static constexpr auto kFillWait = std::chrono::seconds(60);
  // Without a position snapshot this long after a session attached, what the fills booked
  // meanwhile tell is taken as the positions open at the attach.
  static constexpr auto kBaselineWait = std::chrono::seconds(5);
  // An HTTP close repeated within this time is the same close.
  static constexpr auto kCloseDebounce = std::chrono::seconds(2);
  // A captured POST whose answer does not come within this time is not copied.
  static constexpr auto kAnswerTimeout = std::chrono::seconds(30);
  static constexpr std::size_t kMaxWaiting = 256;  // placements and POSTs waiting at once

  explicit TvDecoder(clock::Clock clock = clock::system_now, CaptureBook* book = nullptr);
  ~TvDecoder() override;
  TvDecoder(const TvDecoder&) = delete;
  TvDecoder& operator=(const TvDecoder&) = delete;

  // Set before the capture starts; the callbacks run on the session's thread.
  void set_trade_callback(TradeCallback callback);
  void set_note_callback(NoteCallback callback);
  void set_book(CaptureBook* book) { book_ = book; }
  SymbolPrices& prices() { return prices_; }
  // The broker accounts seen in the traffic (GET /api/tv_status).
  std::vector<std::string> accounts_seen();

  // Runs sweep() once a second.
  void start();

  void session_attached() override;
  void websocket_payload(std::string_view payload, FrameDirection direction) override;
  void http_post(const CapturedPost& post) override;
  void http_response(std::string_view request_id, int status) override;
  void http_failed(std::string_view request_id, std::string_view error_text) override;

  // One parsed WebSocket message; failures inside it are logged and end only this message.
  void dispatch_message(const Json& message, FrameDirection direction);
  // Placements due for copying, the baseline's time-out, POSTs whose answer is overdue.
  void sweep();

 private:
  using Trades = std::vector<Json>;
  using Position = PositionModel::Position;

  // A captured POST waiting for the site's answer.
  struct HeldPost {
    HttpTradeKind kind;
    std::string symbol;
    std::optional<TradeFields> fields;  // an order's
    Json sl, tp;                        // a modification's, as they came
    clock::TimePoint since;
  };
  // An order placed whose effect the traffic has not shown yet: the position should become
  // `target`. The exit part (if any) left when it was placed; the entry part leaves on the
  // first evidence of the fill, or after kPlacementWait.
  struct Expectation {
    std::string account, symbol;
    int target = 0;
    TradeFields fields;
    clock::TimePoint since;
    bool entry_copied = false;
  };

  void quote_update(const Json& params);
  void order_placement(const Json& item, bool modify, Trades& out);
  void order_event(const Json& item, bool from_execution_message, Trades& out);
  void snapshot(const Json& item, bool complete_list, std::set<Position*>* listed, Trades& out);
  void position_close(const Json& item, bool reverse, Trades& out);
  // One note for an order or fill that adds to or reduces `position` without turning it.
  void same_direction_change(const Position& position, bool adds, Trades& out);
  // The symbol of the position a snapshot named by this id; "" when none did.
  std::string position_symbol(const std::string& position_id);

  // Under mutex_: a placement on the order road.
  void place(const TradeFields& fields, bool copy_entry_now, Trades& out);
  void modify(const std::string& account, const std::string& symbol, const Json& sl, const Json& tp,
              Trades& out);
  // Under mutex_: compares `position` with what was settled and the ledger, and adds what a
  // change of direction sends. `fields` fill in an entry (its stops).
  void decide(Position& position, const TradeFields* fields, Trades& out);
  void take_baseline(bool complete, Trades& out);
  Expectation* expectation_of(const Position& position);
  void evidence(Position& position, const TradeFields* fields, Trades& out);
  void expire_unanswered(Trades& out);

  Json entry_record(const Position& position, const TradeFields* fields, int direction);
  Json close_record(const Position& position);
  // One WARNING now; the stream event leaves with the trades in `out`.
  void not_copied(const std::string& symbol, const std::string& account, const std::string& why,
                  Trades& out);
  bool side_known(const TradeFields& fields) const;
  bool account_copied(const std::string& account);
  int copied_direction(const Position& position);
  void released_post(const HeldPost& held, Trades& out);
  // Takes the POST held for `request_id` out of the waiting ones; mutex_ held.
  std::optional<HeldPost> take_held_post_locked(std::string_view request_id);
  void forward(const Trades& trades);

  clock::Clock clock_;
  CaptureBook* book_;
  TradeCallback callback_;
  NoteCallback note_callback_;
  SymbolPrices prices_;
  logging::Logger log_{"korvane.cdp_injector"};

  std::mutex mutex_;  // guards what follows; never held across the callbacks
  PositionModel model_;
  std::deque<Expectation> expectations_;
  // Positions whose same-direction change was noted lately, by account + "|" + symbol: its
  // order and its fills give one note together.
  std::map<std::string, clock::TimePoint> noted_changes_;
  std::map<std::string, std::string> position_ids_;  // a snapshot's position id -> symbol
  bool baseline_ = true;  // decisions wait for it after a session attaches
  clock::TimePoint attached_at_{};
  std::set<std::string> ignored_accounts_;  // warned once each
  std::map<std::string, clock::TimePoint> last_http_close_;
  std::map<std::string, HeldPost, std::less<>> held_posts_;

  platform::BackgroundTask sweeper_;  // last: stopped before the state it reads goes
};

}  // namespace korvane::tradingview
