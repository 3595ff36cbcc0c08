/*
 * Tests TvDecoder, which reads websocket frames and HTTP requests and answers from the page and
 * turns them into BUY, SELL, CLOSE and MODIFY trades, plus notes about what it did not copy. The
 * fixture gives the decoder a clock the test moves and a FakeBook ledger. Each trade handed over
 * is both recorded and applied to that ledger, so later decisions see the copies earlier ones
 * left. Parameterised stories replay message sequences with time gaps between them and compare the
 * actions. The remaining tests cover depth limits, notes and what gets logged, REST closes, modify
 * filtering, HTTP answers and URL classification.
 */
#include "tradingview/tv_decoder.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace korvane::tradingview {
namespace {

using testing_support::LogCapture;
using namespace std::chrono_literals;

// For example {"m":"a"} becomes ~m~9~m~{"m":"a"}, nine characters of content.
std::string frame(const Json& message) {
  const std::string content = message.dump();  // ASCII here: bytes and code units agree
  return "~m~" + std::to_string(content.size()) + "~m~" + content;
}

// The copies ledger as the decoder asks it: what each recorded trade left copied.
class FakeBook : public CaptureBook {
 public:
  // Returns 1 for a long copy, -1 for a short one and 0 when the symbol has none; the second
  // argument is ignored, so the fake keys by symbol alone.
  int copied_direction(const std::string& symbol, const std::string&) override {
    const auto it = copies.find(symbol);
    return it == copies.end() ? 0 : it->second;
  }
  // Each copy is listed with an empty middle field, since the fake keeps nothing for it.
  std::vector<Copy> capture_copies() override {
    std::vector<Copy> out;
    for (const auto& [symbol, direction] : copies) out.push_back({symbol, "", direction});
    return out;
  }
  // The order road's part: an entry records a copy, a CLOSE ends it.
  void took(const Json& trade) {
    // Reads action and symbol with get<std::string>, so every trade the decoder hands over is
    // expected to carry both as strings; MODIFY leaves the copies unchanged.
    const auto action = trade["action"].get<std::string>();
    const auto symbol = trade["symbol"].get<std::string>();
    if (action == "CLOSE") copies.erase(symbol);
    if (action == "BUY" || action == "SELL") copies[symbol] = action == "BUY" ? 1 : -1;
  }
  std::map<std::string, int> copies;
};

// A decoder on a clock the test moves, attached and baselined, with the trades it handed over.
class TvDecoderTest : public testing::Test {
 protected:
  // The callbacks are set in the constructor, so they are in place before a test's first frame,
  // and the ledger is updated only after the trade is recorded.
  TvDecoderTest() {
    decoder.set_trade_callback([this](const Json& trade) {
      trades.push_back(trade);
      book.took(trade);
    });
    decoder.set_note_callback([this](const Json& note) { notes.push_back(note); });
  }

  // The FrameDirection passed tells the decoder which side of the socket wrote the frame; sent and
  // received differ in nothing else.
  void sent(const std::string& method, const Json& params) {
    decoder.websocket_payload(frame({{"m", method}, {"p", params}}), FrameDirection::sent);
  }
  void received(const std::string& method, const Json& params) {
    decoder.websocket_payload(frame({{"m", method}, {"p", params}}), FrameDirection::received);
  }
  // Only id, url and body are given; the request's fourth field keeps its default.
  void post(const std::string& id, const std::string& url, const std::string& body) {
    decoder.http_post({id, url, body});
  }
  // One "ACTION SYMBOL" string per trade, in the order handed over, so each comparison also checks
  // the order.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& t : trades)
      out.push_back(t["action"].get<std::string>() + " " + t["symbol"].get<std::string>());
    return out;
  }
  using Actions = std::vector<std::string>;

  // The clock moves first and sweep runs after it, so anything that waits on elapsed time is
  // decided only at these points.
  void later(std::chrono::milliseconds by) {
    now += by;
    decoder.sweep();
  }

  // A fixed local start time keeps every timing in the stories the same from run to run.
  clock::TimePoint now = clock::from_local(2026, 3, 2, 12);
  FakeBook book;
  // The decoder reads now through the lambda on each call, so changing now moves its clock; book
  // is declared before decoder, so it is built first and outlives it.
  TvDecoder decoder{[this] { return now; }, &book};
  std::vector<Json> trades;
  std::vector<Json> notes;
  // Captures what the named logger writes so that tests can count its lines.
  LogCapture logs{"korvane.cdp_injector"};
};

// The exchange prefix is kept on the placement while the fill in the first story names only
// BTCUSDT, and the two still make a single BUY.
const Json kBuy = {{"symbol", "BINANCE:BTCUSDT"}, {"side", "buy"}, {"qty", 1}, {"type", "market"}};

// A one-item array; update merges extra over the item, replacing any key of the same name, as with
// orderId or account.
Json fill(const std::string& symbol, const std::string& side, double qty, const std::string& id,
          const Json& extra = Json::object()) {
  Json item = {{"symbol", symbol}, {"side", side}, {"qty", qty}, {"id", id}};
  item.update(extra);
  return Json::array({item});
}

// One step of a story the page tells: a message, or time passing.
struct Step {
  std::string method;  // "" : only time passes
  bool sent = false;
  Json params;
  // When above zero, the clock moves and a sweep runs before this step's message.
  std::chrono::milliseconds after{0};
};

struct Story {
  const char* name;
  std::map<std::string, int> copied_before;  // the ledger at the start (a restart)
  bool attach = false;                       // a session attaches first: a baseline is due
  std::vector<Step> steps;
  std::vector<std::string> expected;
};

class Stories : public TvDecoderTest, public testing::WithParamInterface<Story> {};

// Each story seeds the ledger, optionally attaches a session so that a baseline is due, then plays
// its steps in order.
TEST_P(Stories, CopyDirectionChangesOnce) {
  const auto& story = GetParam();
  book.copies = story.copied_before;
  if (story.attach) decoder.session_attached();
  for (const auto& step : story.steps) {
    // Steps with no gap run back to back with no sweep between them.
    if (step.after.count() > 0) later(step.after);
    if (step.method.empty()) continue;
    if (step.sent) {
      sent(step.method, step.params);
    } else {
      received(step.method, step.params);
    }
  }
  EXPECT_EQ(actions(), story.expected);
}

using namespace std::chrono_literals;
// Examples of the expected actions: in ReversalInOneFill, long 1 followed by a sell of 3 gives
// BUY, CLOSE, SELL; in EntryAndExitEachInTwoFills, the repeated fill e2 is counted once; in
// RestartAfterTheCopiedPositionClosed, a long copy in the ledger with an empty snapshot after the
// attach gives CLOSE; in OpenAtTheAttachIsNotCopied, a position already open at the baseline and
// every fill on it send nothing.
const std::vector<Story> kStories = {
    {"FillThreeSecondsAfterThePlacement",
     {},
     false,
     {{"place_order", true, {kBuy}}, {"execution", false, fill("BTCUSDT", "buy", 1, "e1"), 3s}},
     {"BUY BTCUSDT"}},
    {"ClientIdOnThePlacementServerIdOnTheFill",
     {},
     false,
     {{"place_order", true, {{{"symbol", "ETHUSDT"}, {"side", "sell"}, {"qty", 2}, {"id", "c-1"}}}},
      {"execution", false, fill("ETHUSDT", "sell", 2, "x9", {{"orderId", "srv-7"}}), 1s},
      {"", false, nullptr, 10s}},
     {"SELL ETHUSDT"}},
    {"EntryAndExitEachInTwoFills",
     {},
     false,
     {{"execution", false, fill("NQ1!", "buy", 1, "e1")},
      {"execution", false, fill("NQ1!", "buy", 1, "e2")},
      {"execution", false, fill("NQ1!", "buy", 1, "e2")},  // told twice
      {"execution", false, fill("NQ1!", "sell", 1, "e3")},
      {"execution", false, fill("NQ1!", "sell", 1, "e4")}},
     {"BUY NQ1!", "CLOSE NQ1!"}},
    {"SnapshotBeforeItsExecution",
     {},
     false,
     {{"place_order", true, {{{"symbol", "ES1!"}, {"side", "buy"}, {"qty", 1}}}},
      {"positions", false, {{{"symbol", "ES1!"}, {"side", "buy"}, {"qty", 1}}}, 1s},
      {"execution", false, fill("ES1!", "buy", 1, "e5"), 1s}},
     {"BUY ES1!"}},
    {"FlatUpdateOfACopiedPosition",
     {{"EURUSD", -1}},
     false,
     {{"position_update", false, {{{"symbol", "FX:EURUSD"}, {"side", "sell"}, {"qty", 1000}}}},
      {"position_update", false, {{{"symbol", "FX:EURUSD"}, {"qty", 0}}}}},
     {"CLOSE EURUSD"}},
    {"RejectedOrder",
     {},
     false,
     {{"place_order", true, {{{"symbol", "AAPL"}, {"side", "buy"}, {"qty", 5}, {"id", "o1"}}}},
      {"order_event",
       false,
       {{{"symbol", "AAPL"}, {"side", "buy"}, {"id", "o1"}, {"status", "rejected"}}},
       1s},
      {"", false, nullptr, 10s}},
     {}},
    {"CancelledOrder",
     {},
     false,
     {{"place_order", true, {{{"symbol", "AAPL"}, {"side", "sell"}, {"qty", 5}, {"id", "o2"}}}},
      {"order_event",
       false,
       {{{"symbol", "AAPL"}, {"side", "sell"}, {"id", "o2"}, {"status", 1}}},
       2s},
      {"", false, nullptr, 10s}},
     {}},
    {"PlacementWithNoEvidenceForFiveSeconds",
     {},
     false,
     {{"place_order", true, {{{"symbol", "TSLA"}, {"side", "buy"}, {"qty", 1}}}},
      {"", false, nullptr, 4s},
      {"", false, nullptr, 1s},
      {"execution", false, fill("TSLA", "buy", 1, "late"), 20s}},  // matched, not copied again
     {"BUY TSLA"}},
    {"RestartWithAnOpenCopiedPosition",
     {{"BTCUSDT", 1}},
     true,
     {{"positions", false, {{{"symbol", "BINANCE:BTCUSDT"}, {"side", "buy"}, {"qty", 1}}}},
      {"execution", false, fill("BTCUSDT", "sell", 1, "stop-1"), 1s}},  // its stop fills
     {"CLOSE BTCUSDT"}},
    {"RestartAfterTheCopiedPositionClosed",
     {{"BTCUSDT", 1}},
     true,
     {{"execution", false, fill("BTCUSDT", "sell", 1, "old")},  // before the baseline
      {"positions", false, Json::array(), 1s}},
     {"CLOSE BTCUSDT"}},
    {"OpenAtTheAttachIsNotCopied",
     {},
     true,
     {{"positions", false, {{{"symbol", "GC1!"}, {"side", "sell"}, {"qty", 2}}}},
      {"execution", false, fill("GC1!", "sell", 1, "add"), 1s},
      {"execution", false, fill("GC1!", "buy", 3, "out"), 1s}},
     {}},
    {"ReversalInOneFill",
     {},
     false,
     {{"execution", false, fill("CL1!", "buy", 1, "a")},
      {"execution", false, fill("CL1!", "sell", 3, "b")}},
     {"BUY CL1!", "CLOSE CL1!", "SELL CL1!"}},
    {"CloseOfACopiedPositionLeavesAtOnce",
     {},
     false,
     {{"execution", false, fill("SOL", "buy", 1, "a")},
      {"close_position", true, {{{"symbol", "SOL"}}}},
      {"execution", false, fill("SOL", "sell", 1, "b"), 2s},
      {"", false, nullptr, 10s}},
     {"BUY SOL", "CLOSE SOL"}},
};

// Each story's name becomes the test's name, so names must be unique and usable as gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Capture, Stories, testing::ValuesIn(kStories),
                         [](const auto& story) { return std::string(story.param.name); });

// Nests the params 100000 levels deep, far past the 64-level limit, and follows the frame with a
// zero-length one in the same payload.
TEST_F(TvDecoderTest, DeepFramesAreRefusedAndTheSessionGoesOn) {
  const std::size_t depth = 100000;
  const std::string deep = R"({"m":"place_order","p":)" + std::string(depth, '[') +
                           R"({"symbol":"X","side":"buy"})" + std::string(depth, ']') + "}";
  decoder.websocket_payload("~m~" + std::to_string(deep.size()) + "~m~" + deep + "~m~0~m~",
                            FrameDirection::sent);
  EXPECT_EQ(logs.count("nested deeper than 64 levels refused"), 1);
  received("execution", fill("Y", "buy", 1, "after"));
  // A later message is still decoded, so the refusal did not stop the session.
  EXPECT_EQ(actions(), (Actions{"BUY Y"}));
}

// The first fill leaves a long copy, so a same-side placement adds to it and brings exactly one
// note.
TEST_F(TvDecoderTest, WhatIsNotCopiedIsToldOnceWithItsReason) {
  received("execution", fill("NQ1!", "buy", 1, "a"));
  sent("place_order", {{{"symbol", "NQ1!"}, {"side", "buy"}, {"qty", 1}}});  // adding to it
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_NE(notes[0]["reason"].get<std::string>().find("adding to the position"),
            std::string::npos);
  // Logged by names and sizes only: the account number never shows.
  EXPECT_EQ(logs.count("acct-42"), 0);
  // The account field travels in the message, yet nothing logged may contain its value.
  received("order_event", fill("NQ1!", "buy", 1, "c", {{"account", "acct-42"}}));
  EXPECT_EQ(logs.count("acct-42"), 0);
}

// One note for the placement that adds; its own fill adds no second note.
TEST_F(TvDecoderTest, SameDirectionChangesThroughFillsAreNotedOnceEach) {
  received("execution", fill("NQ1!", "buy", 1, "a"));
  sent("place_order", {{{"symbol", "NQ1!"}, {"side", "buy"}, {"qty", 1}}});
  received("execution", fill("NQ1!", "buy", 1, "b"));  // the placement's own fill
  EXPECT_EQ(notes.size(), 1U);
  // After 31 s, a buy with no placement brings a second adding note, and the sell right after it
  // brings none.
  later(31s);
  received("execution", fill("NQ1!", "buy", 2, "c"));  // added in the app, no placement seen
  received("execution", fill("NQ1!", "sell", 1, "d"));
  ASSERT_EQ(notes.size(), 2U);
  EXPECT_NE(notes[1]["reason"].get<std::string>().find("adding to the position"),
            std::string::npos);
  // After another 31 s, a sell that leaves the position long brings a partial-close note; no trade
  // comes out of any of the three.
  later(31s);
  received("execution", fill("NQ1!", "sell", 1, "e"));  // reduced, still long
  ASSERT_EQ(notes.size(), 3U);
  EXPECT_NE(notes[2]["reason"].get<std::string>().find("partial close"), std::string::npos);
  EXPECT_EQ(actions(), (Actions{"BUY NQ1!"}));
  EXPECT_EQ(logs.count("not copied"), 3);
}

// The snapshot's id Pos-9 links the REST DELETE to MSFT; an unknown id closes nothing, the query
// string is ignored, and the exchange prefix is dropped from the symbol.
TEST_F(TvDecoderTest, RestCloseByPositionIdFindsTheSymbolItsSnapshotNamed) {
  received("execution", fill("NASDAQ:MSFT", "buy", 3, "a"));
  received("position_update",
           {{{"symbol", "NASDAQ:MSFT"}, {"side", "buy"}, {"qty", 3}, {"id", "Pos-9"}}});
  decoder.http_post({"r1", "https://broker.example/api/positions/unknown", "", "DELETE"});
  decoder.http_response("r1", 204);
  decoder.http_post({"r2", "https://broker.example/api/positions/Pos-9?x=1", "", "DELETE"});
  decoder.http_response("r2", 204);
  EXPECT_EQ(actions(), (Actions{"BUY MSFT", "CLOSE MSFT"}));
}

// The fill with id "a" is the copied entry, so only a modify whose parentId is "a" becomes a
// MODIFY, and it carries the stop as a double.
TEST_F(TvDecoderTest, ModifyOnlyTheCopiedPositionsOwnStops) {
  received("execution", fill("AAPL", "buy", 5, "a"));
  // A resting entry order's stops move nothing open.
  sent("modify_order",
       {{{"symbol", "AAPL"}, {"side", "buy"}, {"type", "limit"}, {"stopLoss", 170}}});
  sent("modify_order",
       {{{"symbol", "AAPL"}, {"side", "sell"}, {"parentId", "a"}, {"stopLoss", 180}}});
  sent("modify_order",
       {{{"symbol", "MSFT"}, {"side", "sell"}, {"parentId", "z"}, {"stopLoss", 300}}});
  ASSERT_EQ(actions(), (Actions{"BUY AAPL", "MODIFY AAPL"}));
  EXPECT_EQ(trades[1]["sl"], 180.0);
}

// A request becomes a trade only on a success answer: 400 gives nothing, 200 gives one BUY, and a
// repeated answer is ignored.
TEST_F(TvDecoderTest, HttpOrdersWaitForTheSitesAnswer) {
  const std::string url = "https://papertrading.example/trading/place_order?locale=en";
  post("r1", url, R"({"symbol":"NASDAQ:TSLA","side":"buy","qty":1})");
  decoder.http_response("r1", 400);
  EXPECT_TRUE(trades.empty());
  post("r2", url, R"({"symbol":"NASDAQ:TSLA","side":"buy","qty":1})");
  decoder.http_response("r2", 200);
  decoder.http_response("r2", 200);  // one answer per request
  EXPECT_EQ(actions(), (Actions{"BUY TSLA"}));
  // Its fill later is the same order.
  received("execution", fill("NASDAQ:TSLA", "buy", 1, "f1"));
  // REST-shaped brokers: DELETE of the position closes it.
  decoder.http_post(
      {"r3", "https://broker.example/api/positions/77", R"({"symbol":"TSLA"})", "DELETE"});
  decoder.http_response("r3", 204);
  EXPECT_EQ(actions(), (Actions{"BUY TSLA", "CLOSE TSLA"}));
  // r4 is still unanswered when the 31 s sweep runs, so its late 200 gives no trade.
  post("r4", url, R"({"symbol":"AMZN","side":"sell"})");
  now += 31s;
  decoder.sweep();
  decoder.http_response("r4", 200);
  EXPECT_EQ(actions().size(), 2U);
}

// A URL is classed by HTTP verb and path word: POST to orders places, PUT or PATCH modifies,
// DELETE of an order cancels and of a position closes; other paths, GET, and named actions other
// than close_position give none.
TEST(HttpTradeKind, UrlWordsAndRestShapes) {
  struct Case {
    const char* method;
    const char* url;
    std::optional<HttpTradeKind> kind;
  };
  const std::vector<Case> cases = {
      {"POST", "https://b.example/api/v1/accounts/3/orders", HttpTradeKind::order},
      {"POST", "https://b.example/api/v1/orders?x=1", HttpTradeKind::order},
      {"PUT", "https://b.example/api/v1/orders/55", HttpTradeKind::modify},
      {"PATCH", "https://b.example/orders/55", HttpTradeKind::modify},
      {"DELETE", "https://b.example/orders/55", HttpTradeKind::cancel},
      {"DELETE", "https://b.example/positions/9", HttpTradeKind::close},
      {"DELETE", "https://b.example/layouts/9", std::nullopt},
      {"GET", "https://b.example/orders", std::nullopt},
      {"POST", "https://tv.example/trading/close_position", HttpTradeKind::close},
      {"POST", "https://tv.example/trading/save_layout", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http_trade_kind(c.url, c.method), c.kind) << c.url;
}

}  // namespace
}  // namespace korvane::tradingview
