#include "tradingview/tv_decoder.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "tradingview/trade_memory.hpp"

namespace korvane::tradingview {
namespace {

using testing_support::LogCapture;
using namespace std::chrono_literals;

std::string frame(const Json& message) {
  const std::string content = message.dump();  // ASCII here: bytes and code units agree
  return "~m~" + std::to_string(content.size()) + "~m~" + content;
}

// A decoder on a clock the test moves, with the trades it handed over.
class TvDecoderTest : public testing::Test {
 protected:
  TvDecoderTest() {
    decoder.set_trade_callback([this](const Json& trade) { trades.push_back(trade); });
  }

  void sent(const std::string& method, const Json& params) {
    decoder.websocket_payload(frame({{"m", method}, {"p", params}}), FrameDirection::sent);
  }
  void received(const std::string& method, const Json& params) {
    decoder.websocket_payload(frame({{"m", method}, {"p", params}}), FrameDirection::received);
  }
  void post(const std::string& id, const std::string& url, const std::string& body) {
    decoder.http_post({id, url, body});
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& t : trades)
      out.push_back(t["action"].get<std::string>() + " " + t["symbol"].get<std::string>());
    return out;
  }
  using Actions = std::vector<std::string>;

  clock::TimePoint now = clock::from_local(2026, 3, 2, 12);
  TvDecoder decoder{[this] { return now; }};
  std::vector<Json> trades;
  LogCapture logs{"korvane.cdp_injector"};
};

const Json kMarketBuy = {
    {"symbol", "BINANCE:BTCUSDT"}, {"side", "buy"}, {"qty", 1}, {"type", "market"}};

TEST_F(TvDecoderTest, MarketOrderAndItsExecutionAreOneEntry) {
  received("qsd", {"qs_1", {{"n", "BINANCE:BTCUSDT"}, {"v", {{"lp", 1.2345}}}}});
  sent("place_order", {kMarketBuy});
  received("execution",
           {{{"symbol", "BTCUSDT"}, {"side", "buy"}, {"qty", 1}, {"id", "e1"}, {"orderId", "o1"}}});
  EXPECT_EQ(actions(), (Actions{"BUY BTCUSDT"}));
  EXPECT_EQ(trades[0], (Json{{"action", "BUY"},
                             {"symbol", "BTCUSDT"},
                             {"side", "buy"},
                             {"lot", 1.0},
                             {"sl", 0},
                             {"tp", 0},
                             {"price", 1.2345},
                             {"source", "cdp_network"}}));
  EXPECT_EQ(decoder.prices().cdp_last_price("BINANCE:BTCUSDT"), 1.2345);
  EXPECT_EQ(decoder.prices().cdp_last_price("BTCUSDT"), 1.2345);

  // A page reload replays the executions: nothing again, however late.
  now += 1h;
  received("execution",
           {{{"symbol", "BTCUSDT"}, {"side", "buy"}, {"qty", 1}, {"id", "e1"}, {"orderId", "o1"}}});
  EXPECT_EQ(trades.size(), 1U);
}

TEST_F(TvDecoderTest, SameShapeWithoutIdsIsOneTradeWithinTwoSeconds) {
  const Json buy = {{"symbol", "ETHUSDT"}, {"side", "sell"}, {"qty", 2}};
  sent("place_order", {buy});
  now += 1500ms;
  received("execution", {buy});
  now += 2500ms;
  sent("place_order", {buy});  // a new order of the same size
  EXPECT_EQ(actions(), (Actions{"SELL ETHUSDT", "SELL ETHUSDT"}));
}

TEST(TradeMemory, IdsAndWindow) {
  const auto t0 = clock::from_local(2026, 3, 2, 12);
  struct Step {
    TradeMemory::Trade trade;
    std::chrono::milliseconds at;
    bool seen;
  };
  const std::vector<Step> steps = {
      {{"X", 1, 1, {"order:a"}}, 0ms, false},
      {{"X", 1, 1, {"order:b"}}, 100ms, false},  // another order of the same shape
      {{"X", 1, 1, {"execution:e", "order:a"}}, 200ms, true},
      {{"X", 1, 1, {"execution:f"}}, 250ms, true},  // a fill of one of those orders
      {{"W", 1, 1, {"execution:g"}}, 260ms, false},
      {{"W", 1, 1, {"execution:h"}}, 270ms, false},  // another fill: the ids tell them apart
      {{"X", 1, 1, {}}, 300ms, true},                // no id: the window decides
      {{"X", -1, 1, {}}, 400ms, false},              // other side
      {{"X", 1, 2, {}}, 500ms, false},               // other quantity
      {{"Y", 1, 1, {}}, 3000ms, false},
      {{"X", 1, 1, {}}, 6000ms, false},              // the window has passed
      {{"Z", 1, 1, {"execution:e"}}, 9000ms, true},  // the id is remembered
  };
  TradeMemory memory;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(memory.seen_before(steps[i].trade, t0 + steps[i].at), steps[i].seen) << i;
  }
  TradeMemory small(2);
  EXPECT_FALSE(small.seen_before({"A", 1, 1, {"order:1"}}, t0));
  EXPECT_FALSE(small.seen_before({"B", 1, 1, {"order:2"}}, t0 + 10s));
  EXPECT_FALSE(small.seen_before({"C", 1, 1, {"order:3"}}, t0 + 20s));
  EXPECT_FALSE(small.seen_before({"A", 1, 1, {"order:1"}}, t0 + 30s));  // forgotten
}

TEST_F(TvDecoderTest, ExitFillsCloseOnlyWhenTheyFlatten) {
  sent("place_order", {{{"symbol", "NQ1!"}, {"side", "buy"}, {"qty", 2}, {"id", "o1"}}});
  // The bracket's stop fills part, then the rest.
  received("execution", {{{"symbol", "NQ1!"}, {"side", "sell"}, {"qty", 1}, {"id", "e2"}}});
  received("execution", {{{"symbol", "NQ1!"}, {"side", "sell"}, {"qty", 1}, {"id", "e3"}}});
  received("execution", {{{"symbol", "NQ1!"}, {"side", "sell"}, {"qty", 1}, {"id", "e3"}}});
  EXPECT_EQ(actions(), (Actions{"BUY NQ1!", "CLOSE NQ1!"}));

  // With no position left, a sell fill is a new short; a larger buy then reverses it.
  received("execution", {{{"symbol", "NQ1!"}, {"side", "sell"}, {"qty", 1}, {"id", "e4"}}});
  received("execution", {{{"symbol", "NQ1!"}, {"side", "buy"}, {"qty", 3}, {"id", "e5"}}});
  EXPECT_EQ(actions(), (Actions{"BUY NQ1!", "CLOSE NQ1!", "SELL NQ1!", "CLOSE NQ1!", "BUY NQ1!"}));
  EXPECT_EQ(trades.back()["lot"], 2.0);
}

TEST_F(TvDecoderTest, SnapshotsOnlyTellWhatIsOpen) {
  const Json open = {{"symbol", "OANDA:EURUSD"}, {"side", "sell"}, {"qty", 1000}};
  for (int i = 0; i < 3; ++i) received("positions", Json::array({open, open, open}));
  received("position_update", {open});
  received("individual_position_response", {open});
  EXPECT_TRUE(trades.empty());
  // The take profit of that short fills.
  received("execution", {{{"symbol", "EURUSD"}, {"side", "buy"}, {"qty", 1000}, {"id", "t"}}});
  EXPECT_EQ(actions(), (Actions{"CLOSE EURUSD"}));
}

TEST_F(TvDecoderTest, ModificationsCarryStopsOrNothing) {
  sent("modify_order", {{{"symbol", "X:AAPL"},
                         {"side", "buy"},
                         {"qty", 5},
                         {"stopLoss", 180},
                         {"takeProfit", 200.5}}});
  sent("modifyorder", {{{"symbol", "AAPL"}, {"side", "buy"}, {"qty", 5}, {"limitPrice", 185}}});
  ASSERT_EQ(actions(), (Actions{"MODIFY AAPL"}));
  EXPECT_EQ(trades[0]["sl"], 180.0);
  EXPECT_EQ(trades[0]["tp"], 200.5);
}

TEST_F(TvDecoderTest, ClosesAndReversals) {
  sent("place_order", {{{"symbol", "ES1!"}, {"side", "buy"}, {"qty", 1}, {"id", "o1"}}});
  sent("reverse_position", {{{"symbol", "ES1!"}}});
  // The reversal fills as one sell of twice the size: already copied.
  received("execution", {{{"symbol", "ES1!"}, {"side", "sell"}, {"qty", 2}, {"id", "e9"}}});
  EXPECT_EQ(actions(), (Actions{"BUY ES1!", "CLOSE ES1!", "SELL ES1!"}));

  now += 5s;
  sent("close_position", {{{"symbol", "ES1!"}}});
  received("execution", {{{"symbol", "ES1!"}, {"side", "buy"}, {"qty", 1}, {"id", "e10"}}});
  EXPECT_EQ(actions().size(), 4U);
  EXPECT_EQ(actions().back(), "CLOSE ES1!");

  sent("reverseposition", {{{"symbol", "GC1!"}}});
  EXPECT_EQ(actions().back(), "CLOSE GC1!");
  EXPECT_EQ(logs.count("Reverse of GC1! with no known side"), 1);
}

TEST_F(TvDecoderTest, RestingOrdersWaitForTheirFill) {
  const Json limit = {{"symbol", "SOLUSDT"}, {"side", "buy"},    {"qty", 3},
                      {"type", "limit"},     {"limitPrice", 90}, {"id", "L1"}};
  sent("place_order", {limit});
  Json working = limit;
  working["status"] = "working";
  received("order_event", {working});
  EXPECT_TRUE(trades.empty());
  Json filled = limit;
  filled["status"] = "filled";
  now += 10min;
  received("order_event", {filled});
  received("execution",
           {{{"symbol", "SOLUSDT"}, {"side", "buy"}, {"qty", 3}, {"orderId", "L1"}, {"id", "x1"}}});
  ASSERT_EQ(actions(), (Actions{"BUY SOLUSDT"}));
  EXPECT_EQ(trades[0]["sl"], 0);
  EXPECT_EQ(trades[0]["tp"], 0);
}

TEST_F(TvDecoderTest, UnknownSideAndBadValuesSkipOneItemWithAWarning) {
  sent("place_order", {{{"symbol", "XAUUSD"}, {"side", "flat"}, {"qty", 1}}});
  EXPECT_EQ(logs.count("XAUUSD skipped"), 1);
  sent("place_order", {{{"symbol", "XAUUSD"}, {"side", "buy"}, {"qty", "lots"}},
                       {{"symbol", "XAGUSD"}, {"side", "buy"}}});
  EXPECT_EQ(logs.count("Safe parser swallowed WS decoding error"), 1);
  sent("place_order", {{{"symbol", "XPTUSD"}, {"side", "sell"}}});
  EXPECT_EQ(actions(), (Actions{"SELL XPTUSD"}));
  EXPECT_EQ(trades[0]["lot"], nullptr);
}

TEST_F(TvDecoderTest, HttpOrdersWaitForTheSitesAnswer) {
  const std::string url = "https://papertrading.example/trading/place_order?locale=en";
  const std::string body = R"({"symbol":"NASDAQ:TSLA","side":"buy","qty":1,"id":"h1"})";
  post("r1", url, body);
  EXPECT_TRUE(trades.empty());
  decoder.http_response("r1", 400);
  EXPECT_TRUE(trades.empty());
  EXPECT_EQ(logs.count("HTTP 400 to the order of TSLA"), 1);

  post("r2", url, R"({"symbol":"NASDAQ:TSLA","side":"buy","qty":1,"id":"h2"})");
  decoder.http_response("r2", 200);
  decoder.http_response("r2", 200);  // one answer per request
  EXPECT_EQ(actions(), (Actions{"BUY TSLA"}));

  post("r3", url, R"({"symbol":"MSFT","side":"sell"})");
  decoder.http_failed("r3", "net::ERR_CONNECTION_RESET");
  post("r4", url, R"({"symbol":"AMZN","side":"sell"})");
  now += 31s;
  decoder.expire_unanswered();
  decoder.http_response("r4", 200);
  EXPECT_EQ(actions().size(), 1U);
  EXPECT_EQ(logs.count("did not reach TradingView"), 1);
  EXPECT_EQ(logs.count("within 30 s to the order of AMZN"), 1);
}

TEST_F(TvDecoderTest, HttpGroupsAndDebounce) {
  const auto ok = [&](const std::string& id, const std::string& url, const std::string& body) {
    post(id, url, body);
    decoder.http_response(id, 200);
  };
  // Saving a layout or a watchlist names a symbol but is no trade.
  ok("a", "https://tv.example/trading/save_layout", R"({"symbol":"BINANCE:BTCUSDT"})");
  // A form body; a repeated key makes a list, which is no symbol.
  ok("b", "https://tv.example/api/createOrder", "symbol=FX%3AGBPUSD&side=sell&qty=2");
  ok("c", "https://tv.example/api/createOrder", "symbol=A&symbol=B&side=sell");
  EXPECT_EQ(logs.count("Safe parser swallowed HTTP decoding error"), 1);
  ok("d", "https://tv.example/api/modify_order", R"({"symbol":"GBPUSD","sl":0})");
  ok("e", "https://tv.example/api/modifyPosition", "symbol=GBPUSD&sl=1.25");
  EXPECT_EQ(actions(), (Actions{"SELL GBPUSD", "MODIFY GBPUSD"}));
  EXPECT_EQ(trades[1]["sl"], "1.25");
  EXPECT_EQ(trades[1]["tp"], 0);

  trades.clear();
  const std::string close = "https://tv.example/trading/close_position";
  for (const auto offset : {0ms, 1000ms, 2500ms}) {
    const auto saved = now;
    now += offset;
    ok("close" + std::to_string(offset.count()), close, R"({"symbol":"OANDA:GBPUSD"})");
    now = saved;
  }
  EXPECT_EQ(actions(), (Actions{"CLOSE GBPUSD", "CLOSE GBPUSD"}));
}

TEST_F(TvDecoderTest, ForwardingFailuresAreLoggedAndDecodingGoesOn) {
  decoder.set_trade_callback([](const Json&) { throw std::runtime_error("disk full"); });
  sent("place_order", {{{"symbol", "A"}, {"side", "buy"}, {"id", "1"}},
                       {{"symbol", "B"}, {"side", "buy"}, {"id", "2"}}});
  EXPECT_EQ(logs.count("Failed to forward trade: disk full"), 2);

  decoder.set_trade_callback(nullptr);
  sent("place_order", {{{"symbol", "C"}, {"side", "sell"}}});
  EXPECT_EQ(logs.count("📡 Trade detected: SELL C lot=None sl=0 tp=0"), 1);
  EXPECT_EQ(logs.count("No trade callback registered — trade not forwarded"), 1);
}

}  // namespace
}  // namespace korvane::tradingview
