/*
 * Tests FanOut, which turns one order into a signal per known terminal, through its two entry
 * points: WebhookIntake for HTTP bodies and CaptureTrades for trades read from a chart, with
 * PositionCopies as observer keeping copies in a ledger. Fake terminals, sizing, records and
 * prices record what each connector received, which log lines and stream events were written and
 * which position changes were reported. Each test posts a body or hands over a trade and compares
 * those records, covering per-terminal settings, skips and limits, refusals, the secret, pause,
 * preview, lot ceilings, queued writes and shutdown.
 */
#include "core/fan_out.hpp"

#include "core/capture_trades.hpp"
#include "core/webhook_intake.hpp"

#include <gtest/gtest.h>

#include "support/fake_signal_road.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using testing_support::edit_settings;
using testing_support::FakePrices;
using testing_support::FakeRecords;
using testing_support::FakeSizing;
using testing_support::FakeTerminals;
using testing_support::LogCapture;
using testing_support::mt5_record;
using testing_support::nt8_record;
using testing_support::TempDir;
using testing_support::write_file;

// A fan-out over fake terminals that records what each connector and recorder received.
class FanOutTest : public testing::Test {
 protected:
  // The observer is set before any order, so every dispatch in a test also reaches the copies
  // tracker.
  FanOutTest() {
    store.prepare();
    fan_out.set_observer(&copies);
  }

  // Posts as a JSON body from one fixed remote address; local marks whether the request counts as
  // coming from this machine.
  HttpAnswer post(const std::string& body, bool local = true) {
    return intake.handle(body, "application/json", local, "203.0.113.9");
  }
  void cdp(const Json& trade) { capture.handle(trade); }
  int signal_lines() {
    int n = 0;
    // Counts SIGNAL log lines, the one type the refusal cases compare.
    for (const auto& [type, members] : records.events) n += type == "SIGNAL";
    return n;
  }

  // A fixed local time handed to FanOut as its clock, so date-dependent bookkeeping repeats
  // between runs.
  static clock::TimePoint today() { return clock::from_local(2026, 3, 2, 12); }

  TempDir home;
  ConfigStore store{home.path()};
  FakeTerminals terminals;
  FakeSizing sizing;
  FakeRecords records;
  FakePrices prices;
  // References into the fakes let tests set and read their records by short names.
  Json& mt5_list = terminals.mt5_list;
  Json& nt8_list = terminals.nt8_list;
  std::vector<std::pair<std::string, Json>>& sent = terminals.sent;
  std::vector<std::pair<std::string, Json>>& events = records.events;
  std::vector<std::pair<std::string, Json>>& stream = records.stream;
  std::vector<std::string>& positions = records.positions;
  std::vector<std::optional<double>>& distances = sizing.distances;
  FanOut fan_out{store, terminals.connectors(), sizing, records, records, prices, today};
  CopiesLedger ledger{home.path() / "Config" / "copies.json"};
  // copies takes fan_out by reference and is declared after it, so both exist before the
  // constructor links them as observer.
  PositionCopies copies{store, terminals.connectors(), fan_out, ledger, records};
  WebhookIntake intake{store, fan_out, records};
  CaptureTrades capture{store, fan_out, copies};
};

// T1 takes its symbol map file from its terminal record, T2 takes lot 0.25 from its account
// record, and the nt8 connection is addressed by host and port; each gets its own symbol
// translation. sl and tp become doubles, the string tp too, and distances are taken from price:
// 96000 - 95000 gives sl_dist 1000 and 100000 - 96000 gives tp_dist 4000.
TEST_F(FanOutTest, BuyReachesEveryKindOfTerminalWithItsOwnSignal) {
  mt5_list = Json::array({mt5_record("T1", "connected"), mt5_record("T2", "detected", 5012345)});
  nt8_list = Json::array({nt8_record(9091)});
  store.update([](Json& doc) {
    edit_settings(doc, SettingsRecord::terminal("T1"),
                  [](TerminalSettings& s) { s.symbol_map_file = "ic.csv"; });
    edit_settings(doc, SettingsRecord::account("5012345"),
                  [](TerminalSettings& s) { s.lot_value.value = 0.25; });
  });

  const auto answer =
      post(R"({"action": "buy", "ticker": "BTCUSD", "sl": 95000, "tp": "100000", "price": 96000})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body["results"],
            Json::parse(R"([{"terminal": "T1", "status": "dispatched", "lot": 0.1},
                            {"terminal": "T2", "status": "dispatched", "lot": 0.25},
                            {"terminal": "nt8_127.0.0.1_9091", "status": "dispatched", "lot": 0.1}])"));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json_text::line(sent[0].second),
            R"({"action": "BUY", "symbol": "BTCUSD@ic.csv", "lot": 0.1, "sl": 95000.0, )"
            R"("tp": 100000.0, "sl_dist": 1000.0, "tp_dist": 4000.0})");
  EXPECT_EQ(sent[1].second["symbol"], "BTCUSD.m");
  EXPECT_EQ(sent[2].first, "127.0.0.1:9091");
  EXPECT_EQ(sent[2].second["symbol"], "NT:BTCUSD");
  EXPECT_EQ(sent[2].second["price"], 96000.0);
  // One position line for the order, with the three terminals it reached.
  EXPECT_EQ(positions, std::vector<std::string>{"open BTCUSD BUY 3"});
  ASSERT_EQ(stream.size(), 1u);
  EXPECT_EQ(stream[0].second["symbol"], "NT:BTCUSD");  // the last terminal's translation
  EXPECT_EQ(stream[0].second["tv_symbol"], "BTCUSD");
  // The account's record was used for T2 and saved.
  EXPECT_TRUE(store.load_config()["accounts"]["5012345"].contains("daily_loss_date"));
}

// Per terminal: offline skips, disabled skips, a reached daily loss limit blocks, and a connector
// that refuses gives error with the lot it was offered.
TEST_F(FanOutTest, SkipsBlocksOverridesAndErrors) {
  mt5_list = Json::array({mt5_record("OFF", "offline"), mt5_record("DIS", "connected"),
                          mt5_record("LIM", "connected"), mt5_record("REFUSES", "connected")});
  store.update([](Json& doc) {
    edit_settings(doc, SettingsRecord::terminal("DIS"),
                  [](TerminalSettings& s) { s.enabled = false; });
    edit_settings(doc, SettingsRecord::terminal("LIM"),
                  [](TerminalSettings& s) { s.max_daily_loss.value = 10.0; });
  });
  auto answer = post(R"({"action": "SELL", "symbol": "EURUSD", "sl": 1.1})");
  EXPECT_EQ(answer.body["results"],
            Json::parse(R"([{"terminal": "OFF", "status": "skipped", "reason": "offline"},
                            {"terminal": "DIS", "status": "skipped", "reason": "disabled"},
                            {"terminal": "LIM", "status": "blocked", "reason": "daily_loss_limit"},
                            {"terminal": "REFUSES", "status": "error", "lot": 0.1}])"));
  EXPECT_TRUE(positions.empty()) << "nothing was dispatched";
  ASSERT_TRUE(distances.back());
  // With no price given, the sizer receives a stop distance of 0.2% of sl: 1.1 * 0.002 = 0.0022.
  EXPECT_DOUBLE_EQ(*distances.back(), 1.1 * 0.002);

  // Exits and changes of stops leave a blocked terminal with lot 0; a request's own lot stands
  // for every terminal, even one whose limit is reached.
  answer = post(R"({"action": "MODIFY", "symbol": "EURUSD", "sl": 1.05})");
  EXPECT_EQ(answer.body["results"][2],
            Json::parse(R"({"terminal": "LIM", "status": "dispatched", "lot": 0})"));
  // REFUSES is sent to last, so the second signal from the end is LIM's.
  ASSERT_EQ(sent[sent.size() - 2].first, "LIM");
  EXPECT_EQ(json_text::line(sent[sent.size() - 2].second["lot"]), "0");
  positions.clear();
  // The lot string "0.5" is read as a number and used for every terminal.
  answer = post(R"({"action": "CLOSE", "symbol": "EURUSD", "lot": "0.5"})");
  EXPECT_EQ(answer.body["results"][2],
            Json::parse(R"({"terminal": "LIM", "status": "dispatched", "lot": 0.5})"));
  EXPECT_EQ(positions, std::vector<std::string>{"close EURUSD"});
}

// A connector that throws becomes an error result for that terminal alone; T2 still dispatches and
// the position line counts one terminal.
TEST_F(FanOutTest, ATerminalThatFailsDoesNotCostTheOthersTheirOrder) {
  mt5_list = Json::array({mt5_record("THROWS", "connected"), mt5_record("T2", "connected")});
  const auto answer = post(R"({"action": "BUY", "symbol": "ES"})");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body["results"][0]["status"], "error");
  EXPECT_EQ(answer.body["results"][1]["status"], "dispatched");
  EXPECT_EQ(positions, std::vector<std::string>{"open ES BUY 1"});
}

TEST_F(FanOutTest, AFailureAfterTheOrdersLeftIsAnsweredWithTheResults) {
  // The configuration turns unusable while the orders go out: the single save fails.
  mt5_list = Json::array({mt5_record("T1", "connected"), mt5_record("T2", "connected")});
  terminals.on_dispatch = [this] { write_file(store.config_file(), "{broken"); };
  LogCapture logs;
  const auto answer = post(R"({"action": "BUY", "symbol": "ES"})");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body["results"][1]["status"], "dispatched");
  EXPECT_EQ(logs.count("ERROR: The settings could not be saved after the orders left"), 1);
  EXPECT_EQ(positions, std::vector<std::string>{"open ES BUY 2"});
}

// Each case gives the status, the member the answer must carry and the SIGNAL lines written: an
// unknown action is answered with message and no line, a missing symbol writes one line, and
// symbols with commas or line breaks, negative or boolean lots, a non-local call and a body cut
// short are refused before any line. No case sends anything.
TEST_F(FanOutTest, RefusalsAndWhichOfThemWriteTheSignalLine) {
  mt5_list = Json::array({mt5_record("T1", "connected")});
  struct Case {
    std::string body;
    bool local;
    int status;
    const char* body_member;
    int signal_lines;
  } cases[] = {
      {R"({"action": "HOLD", "symbol": "X"})", true, 400, "message", 0},
      {R"({"action": "BUY"})", true, 400, "error", 1},
      {R"({"action": "BUY", "symbol": "ES,1,2"})", true, 400, "error", 0},
      {R"({"action": "BUY", "symbol": "ES\nINFO fake"})", true, 400, "error", 0},
      {R"({"action": "BUY", "symbol": "ES\u0085x"})", true, 400, "error", 0},
      {R"({"action": "BUY", "symbol": "ES", "lot": -1})", true, 400, "error", 0},
      {R"({"action": "BUY", "symbol": "ES", "lot": true})", true, 400, "error", 0},
      {R"({"action": "BUY", "symbol": "ES"})", false, 401, "error", 0},
      {R"({"action": )", true, 500, "error", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    events.clear();
    const auto answer = post(c.body, c.local);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.body.contains(c.body_member)) << answer.body;
    EXPECT_EQ(signal_lines(), c.signal_lines);
  }
  EXPECT_TRUE(sent.empty());
  // A text/plain body is trimmed and still read as JSON; text that is not JSON gets 400 with a
  // fixed message.
  const auto text = intake.handle("  not json  ", "text/plain", true, "127.0.0.1");
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(text.body, Json::parse(R"({"error": "Invalid JSON"})"));
  EXPECT_EQ(intake.handle(" {\"action\": \"close\"} ", "text/plain", true, "127.0.0.1").status,
            200);
}

// A missing or wrong secret gives 401 with no log line and no send.
TEST_F(FanOutTest, SecretIsCheckedAndNeverPassedOn) {
  mt5_list = Json::array({mt5_record("T1", "connected")});
  store.update([](Json& doc) { doc["webhook_secret"] = "s3cr3t-value"; });
  LogCapture logs;
  EXPECT_EQ(post(R"({"action": "BUY", "symbol": "ES"})").status, 401);
  EXPECT_EQ(post(R"({"action": "BUY", "symbol": "ES", "secret": "wrong"})").status, 401);
  EXPECT_TRUE(events.empty() && sent.empty());
  // Both count as refused; the second within the second writes no line of its own.
  EXPECT_EQ(std::count_if(records.stream.begin(), records.stream.end(),
                          [](const auto& event) { return event.first == "webhook_refused"; }),
            2);
  const auto warnings = logs.messages(logging::Level::warning);
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings.front(),
            "🚫 Webhook refused (401) from 203.0.113.9: the webhook secret is missing or wrong.");
  // The right secret lets a non-local call through.
  EXPECT_EQ(post(R"({"action": "BUY", "symbol": "ES", "secret": "s3cr3t-value"})", false).status,
            200);
  // A text body that starts with the secret and is not JSON must not echo it either.
  intake.handle("s3cr3t-value garbage", "text/plain", false, "203.0.113.9");
  // A body cut short inside the secret: the parser's message would quote it.
  const auto cut = post(R"({"action": "BUY", "secret": "s3cr3t-value)", false);
  EXPECT_EQ(cut.status, 500);
  EXPECT_EQ(cut.body["error"].get<std::string>().rfind("invalid JSON at line 1, column ", 0), 0u)
      << cut.body;
  // No log line, sent signal or log text may hold any part of the secret's text, whichever path
  // carried it.
  for (const auto& [type, members] : events)
    EXPECT_EQ(json_text::line(members).find("s3cr3t"), std::string::npos);
  for (const auto& [id, signal] : sent)
    EXPECT_EQ(json_text::line(signal).find("s3cr3t"), std::string::npos);
  EXPECT_EQ(logs.all().find("s3cr3t"), std::string::npos);
}

TEST_F(FanOutTest, UnusableConfigurationRefusesEveryOrder) {
  mt5_list = Json::array({mt5_record("T1", "connected")});
  // Config content that is not JSON stops every order before any terminal is tried, for the
  // webhook and the capture alike.
  write_file(store.config_file(), "{broken");
  const auto answer = post(R"({"action": "BUY", "symbol": "ES"})");
  EXPECT_EQ(answer.status, 500);
  // Named as the user knows it: the absolute path would show the Windows user name.
  EXPECT_EQ(answer.body["error"],
            "Config/config.json cannot be used: it is not valid JSON: no "
            "order was sent");
  cdp(Json{{"action", "BUY"}, {"symbol", "ES"}});
  EXPECT_TRUE(sent.empty());
  // Only the refusal is told on the stream, never a signal.
  ASSERT_EQ(stream.size(), 1u);
  EXPECT_EQ(stream[0].first, "webhook_refused");
  EXPECT_EQ(stream[0].second["status"], "500");
}

// Pause answers BUY and SELL with status paused from both sources, sending nothing and writing no
// SIGNAL line; only the webhook's two refusals reach the stream. CLOSE and MODIFY still pass.
TEST_F(FanOutTest, PauseRefusesEntriesFromEverySourceAndLetsExitsPass) {
  mt5_list = Json::array({mt5_record("T1", "connected")});
  write_file(store.config_file(), R"({"paused": true})");
  for (const char* action : {"BUY", "SELL"}) {
    const auto answer = post(std::string(R"({"action": ")") + action + R"(", "symbol": "ES"})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, Json({{"status", "paused"}}));
    cdp(Json{{"action", action}, {"symbol", "ES"}});
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(signal_lines(), 0);
  ASSERT_EQ(stream.size(), 2u);
  EXPECT_EQ(stream[1].second["status"], "paused");

  EXPECT_EQ(post(R"({"action": "CLOSE", "symbol": "ES"})").status, 200);
  EXPECT_EQ(post(R"({"action": "MODIFY", "symbol": "ES", "sl": 1})").status, 200);
  cdp(Json{{"action", "CLOSE"}, {"symbol", "ES"}});
  // Three signals reached T1, one per exit.
  EXPECT_EQ(sent.size(), 3u);
  // The signal event tells the time from receipt to each terminal's hand-over.
  EXPECT_EQ(stream.back().first, "signal");
  EXPECT_TRUE(stream.back().second["dispatch_ms"]["T1"].is_number());
}

// The trailing comma fails at column 38, and neither the answer, the log nor the stream event
// holds the secret's text.
TEST_F(FanOutTest, AMalformedBodyIsToldByPositionOnly) {
  write_file(store.config_file(), R"({"webhook_secret": "s3cr3t"})");
  testing_support::LogCapture logs;
  const auto answer = post(R"({"action": "BUY", "secret": "s3cr3t",})");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, Json({{"error", "invalid JSON at line 1, column 38"}}));
  EXPECT_EQ(logs.all().find("s3cr3t"), std::string::npos);
  ASSERT_EQ(stream.size(), 1u);
  EXPECT_EQ(json_text::line(stream[0].second).find("s3cr3t"), std::string::npos);
}

// preview plans each terminal without dispatching: a send shows the translated symbol and the
// exact text, with sl_dist 100 - 90 = 10; the nt8 text is a comma-separated line; the offline
// terminal shows as skipped. Nothing is sent, logged, streamed or saved, and a bad body gets the
// same position-only error as a post.
TEST_F(FanOutTest, PreviewSendsWritesAndSavesNothing) {
  mt5_list = Json::array({mt5_record("T1", "connected"), mt5_record("OFF", "offline")});
  nt8_list = Json::array({nt8_record(9091)});
  const auto answer =
      intake.preview(R"({"action": "buy", "symbol": "ES", "sl": 90, "price": 100, "lot": 2})");
  ASSERT_EQ(answer.status, 200);
  const Json& planned = answer.body["terminals"];
  ASSERT_EQ(planned.size(), 3u);
  EXPECT_EQ(planned[0]["status"], "send");
  EXPECT_EQ(planned[0]["symbol"], "ES.m");
  EXPECT_EQ(json_text::parse(planned[0]["text"].get<std::string>())["sl_dist"], 10.0);
  EXPECT_EQ(planned[1]["status"], "skipped");
  EXPECT_EQ(planned[1]["reason"], "offline");
  EXPECT_EQ(planned[2]["text"], "BUY,NT:ES,2,100.0,90.0,0\n");
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(stream.empty());
  EXPECT_FALSE(std::filesystem::exists(store.config_file()));
  EXPECT_EQ(intake.preview("{nope").body, Json({{"error", "invalid JSON at line 1, column 3"}}));
}

// Captured trades follow their own rules: offline and blocked terminals leave no result, a
// disabled account record writes a terminal_disabled DISPATCH line, the request's lot 3 is not
// what the nt8 terminal gets, and with a capture price of 0 the poller's price is used.
TEST_F(FanOutTest, CapturedTradesFollowTheirOwnRules) {
  mt5_list = Json::array({mt5_record("OFF", "offline"), mt5_record("DIS", "connected", 777),
                          mt5_record("LIM", "connected")});
  nt8_list = Json::array({nt8_record(9092)});
  store.update([](Json& doc) {
    edit_settings(doc, SettingsRecord::account("777"),
                  [](TerminalSettings& s) { s.enabled = false; });
    edit_settings(doc, SettingsRecord::terminal("LIM"),
                  [](TerminalSettings& s) { s.max_daily_loss.value = 10.0; });
  });
  prices.cdp = 0;
  prices.poller = 21500.25;
  cdp(Json{{"action", "BUY"}, {"symbol", "NQ1!"}, {"sl", 21000.0}, {"lot", 3}});
  // Offline and blocked terminals leave no result; the disabled one leaves a DISPATCH line.
  ASSERT_EQ(stream.size(), 1u);
  EXPECT_EQ(
      stream[0].second["results"],
      Json::parse(R"([{"terminal": "nt8_127.0.0.1_9092", "status": "dispatched", "lot": 0.1}])"));
  EXPECT_EQ(sent[0].second["price"], 21500.25);
  bool disabled_line = false;
  for (const auto& [type, members] : events) {
    if (members.value("error", "") == "terminal_disabled") {
      disabled_line = true;
      EXPECT_EQ(members["account"], 777);
      EXPECT_EQ(members["details"], Json::parse(R"({"terminal": "DIS"})"));
    }
  }
  EXPECT_TRUE(disabled_line);

  // The CLOSE of a copy goes, with lot 0, to the terminals that hold it; one the ledger does
  // not hold goes everywhere, also with lot 0 without asking the lot sizer.
  sent.clear();
  cdp(Json{{"action", "CLOSE"}, {"symbol", "NQ1!"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "127.0.0.1:9092");
  EXPECT_EQ(json_text::line(sent[0].second["lot"]), "0");
  sent.clear();
  // ES has no ledger entry, so its CLOSE goes to each terminal that takes orders, two here.
  cdp(Json{{"action", "CLOSE"}, {"symbol", "ES"}});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json_text::line(sent[0].second["lot"]), "0");
  sent.clear();
  // MODIFY needs a symbol, and so does CLOSE: without one it would close everything.
  cdp(Json{{"action", "CLOSE"}});
  cdp(Json{{"action", "MODIFY"}, {"symbol", ""}});
  // A comma in the symbol and an unknown action are refused too.
  cdp(Json{{"action", "BUY"}, {"symbol", "ES,1"}});
  cdp(Json{{"action", "WAIT"}, {"symbol", "ES"}});
  EXPECT_TRUE(sent.empty());
}

TEST_F(FanOutTest, EachTerminalHoldsEntriesAtItsOwnCeiling) {
  // T1's large max_lot lifts nobody else's ceiling: T3 has none and stays at 100 lots.
  mt5_list = Json::array({mt5_record("T1", "connected"), mt5_record("T2", "connected"),
                          mt5_record("T3", "connected")});
  store.update([](Json& doc) {
    edit_settings(doc, SettingsRecord::terminal("T1"), [](TerminalSettings& s) {
      s.max_lot = {500.0, NumberSetting::Kind::real, "max_lot", false};
    });
    edit_settings(doc, SettingsRecord::terminal("T2"), [](TerminalSettings& s) {
      s.max_lot = {0.5, NumberSetting::Kind::real, "max_lot", false};
    });
  });
  LogCapture logs;
  // A lot of 400 stays 400 under T1's ceiling of 500, is cut to 0.5 for T2 and to 100 for T3,
  // which sets none; each cut is logged and marked lot capped.
  auto answer = post(R"({"action": "BUY", "symbol": "ES", "lot": 400})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body["results"],
            Json::parse(R"([{"terminal": "T1", "status": "dispatched", "lot": 400},
                            {"terminal": "T2", "status": "dispatched", "lot": 0.5,
                             "reason": "lot capped"},
                            {"terminal": "T3", "status": "dispatched", "lot": 100.0,
                             "reason": "lot capped"}])"));
  EXPECT_EQ(logs.count("goes out at its max_lot of 0.5"), 1);
  EXPECT_EQ(logs.count("to terminal T3 goes out at 100.0 lots: it sets no max_lot"), 1);
  answer = post(R"({"action": "CLOSE", "symbol": "ES", "lot": 400})");
  EXPECT_EQ(answer.body["results"][2]["lot"], 400);  // exits are never held back
}

// A connector that queues answers queued and leaves a callback; the DISPATCH line and dispatch
// event wait until the callback reports the outcome, here a failure with no success member and
// status error.
TEST_F(FanOutTest, AQueuedSignalIsAnsweredQueuedAndToldWhenWritten) {
  mt5_list = Json::array({mt5_record("QUEUES", "connected")});
  const auto answer = post(R"({"action": "BUY", "symbol": "ES"})");
  EXPECT_EQ(answer.body["results"],
            Json::parse(R"([{"terminal": "QUEUES", "status": "queued", "lot": 0.1}])"));
  int dispatch_lines = 0;
  for (const auto& [type, members] : events) dispatch_lines += type == "DISPATCH";
  EXPECT_EQ(dispatch_lines, 0) << "nothing is written yet";

  ASSERT_EQ(terminals.later_writes.size(), 1u);
  terminals.later_writes[0](QueuedWrite::failed);
  ASSERT_EQ(events.back().first, "DISPATCH");
  EXPECT_FALSE(events.back().second.contains("success"));
  EXPECT_EQ(stream.back().first, "dispatch");
  EXPECT_EQ(stream.back().second["status"], "error");
}

// enter returns a token held while an order is inside; close waits until its deadline for every
// token to go and returns false if one is still held. Once closed, a webhook gets 503 and a direct
// dispatch throws KorvaneStopping, and nothing is sent.
TEST_F(FanOutTest, ClosedDoorsHandNothingOverAndLetAnOrderUnderWayFinish) {
  mt5_list = Json::array({mt5_record("T1", "connected")});
  OrderDoors doors;
  fan_out.set_doors(&doors);
  // An order inside when the exit begins keeps the exit waiting until it has left.
  auto inside = doors.enter();
  ASSERT_TRUE(inside);
  EXPECT_FALSE(doors.close(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  inside.reset();
  EXPECT_TRUE(doors.close(std::chrono::steady_clock::now()));

  const auto answer = post(R"({"action": "BUY", "symbol": "ES"})");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, Json::parse(R"({"error": "Korvane is stopping"})"));
  OrderRequest request;
  request.source = OrderSource::capture;
  request.action = "CLOSE";
  request.tv_symbol = "ES";
  EXPECT_THROW(fan_out.dispatch(request), KorvaneStopping);
  EXPECT_TRUE(sent.empty());

  doors.reopen();  // the end was called off
  EXPECT_EQ(post(R"({"action": "SELL", "symbol": "NQ"})").status, 200);
  EXPECT_EQ(sent.size(), 1u);
}

// A queued write dropped at shutdown still writes a DISPATCH line, with the stopping error, and
// streams status error, but logs no write failure.
TEST_F(FanOutTest, ASignalDroppedAtTheExitGetsAFailedDispatchLineWithoutAnError) {
  mt5_list = Json::array({mt5_record("QUEUES", "connected")});
  ASSERT_EQ(post(R"({"action": "BUY", "symbol": "ES"})").status, 200);
  ASSERT_EQ(terminals.later_writes.size(), 1u);
  LogCapture logs;
  terminals.later_writes[0](QueuedWrite::dropped);
  ASSERT_EQ(events.back().first, "DISPATCH");
  EXPECT_EQ(events.back().second["error"], "Korvane is stopping");
  EXPECT_EQ(stream.back().second["status"], "error");
  EXPECT_EQ(logs.count("could not be written"), 0);
}

}  // namespace
}  // namespace korvane
