/*
 * Tests TvPoller, which reads accounts and positions from a paper-trading REST service with the
 * session id from the settings. It copies each newly seen position to the terminals as BUY or SELL
 * through FanOut, and sends a CLOSE through PositionCopies once a copied position has gone. The
 * fixture builds the real settings store, copies ledger, fan-out, position copies and position
 * memory on a temp folder, and fakes the REST service, terminals, sizing, records and prices.
 * run_pass makes one poll and returns the pause before the next one, which the tests compare with
 * the expected back-off. orders() reads and clears what reached the terminals.
 */
#include "tradingview/tv_poller.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "core/capture_trades.hpp"
#include "support/fake_signal_road.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace korvane::tradingview {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing_support::edit_settings;
using testing_support::FakePrices;
using testing_support::FakeRecords;
using testing_support::FakeSizing;
using testing_support::FakeTerminals;
using testing_support::LogCapture;
using testing_support::mt5_record;
using testing_support::TempDir;

// A success answer: status 200 with the parsed JSON.
RestAnswer ok(const Json& value) {
  return {RestAnswer::Kind::ok, 200, value, ""};
}
// An HTTP error: the status only, with no body.
RestAnswer http(int status) {
  return {RestAnswer::Kind::http_error, status, Json(), ""};
}
// A transport failure: status 0 and the reason text.
RestAnswer failed(const std::string& why) {
  return {RestAnswer::Kind::failed, 0, Json(), why};
}

// The service's answers per path: queued answers are handed out in turn, the last one stays.
class FakeRest : public PaperTradingRest {
 public:
  std::vector<std::string> calls;
  void set(const std::string& path, std::vector<RestAnswer> answers) {
    answers_[path] = {answers.begin(), answers.end()};
  }
  RestAnswer get(const std::string& path, const std::string& session_id) override {
    calls.push_back(path);
    // Every request must carry the session id from the settings; a mismatch fails the test from
    // inside the fake.
    EXPECT_EQ(session_id, "sid-secret");
    auto& queue = answers_[path];
    // An unscripted path answers as a failure that names the path.
    if (queue.empty()) return failed("nothing scripted for " + path);
    RestAnswer answer = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return answer;
  }

 private:
  std::map<std::string, std::deque<RestAnswer>> answers_;
};

class TvPollerTest : public testing::Test {
 protected:
  // Two accounts are offered; the ledger keys later in the tests use 77, the first one, and the
  // poll interval of 1 s is the pause after each good pass.
  TvPollerTest() {
    fan_out.set_observer(&copies);
    store.prepare();
    store.update([](Json& doc) {
      doc["tv_session_id"] = "sid-secret";
      doc["poll_interval"] = 1.0;
    });
    rest.set("accounts", {ok(Json::parse(R"({"d": [{"id": 77}, {"id": 78}]})"))});
    terminals.mt5_list = Json::array({mt5_record("T1", "connected")});
  }

  // Scripts the positions of account 77, the account the fixture's accounts answer leads to.
  void positions(const char* json) { rest.set("accounts/77/positions", {ok(Json::parse(json))}); }
  // The orders handed to the terminals since the last call, as "id: signal".
  std::vector<std::string> orders() {
    std::vector<std::string> out;
    for (const auto& [id, signal] : terminals.sent)
      out.push_back(id + ": " + json_text::line(signal));
    // Clearing the sent list means each check sees only the orders since its previous call.
    terminals.sent.clear();
    return out;
  }
  // The new poller shares the store, REST fake, fan-out, copies and memory, so it acts like a
  // restart that keeps the files and the ledger.
  std::unique_ptr<TvPoller> another_poller() {
    return std::make_unique<TvPoller>(store, rest, fan_out, copies, memory);
  }

  // home is declared first because the store, memory and ledger all live under it; each member
  // after it is built from members declared above it.
  TempDir home;
  ConfigStore store{home.path()};
  FakeRest rest;
  FakeTerminals terminals;
  FakeSizing sizing;
  FakeRecords records;
  FakePrices prices;
  PaperPositionMemory memory{home.path() / "Config" / "paper_positions.json"};
  clock::TimePoint now = clock::from_local(2026, 3, 2, 12);
  // The ledger and the fan-out read now through lambdas, so moving now, as the held-close test
  // does, moves their clock too.
  CopiesLedger ledger{home.path() / "Config" / "copies.json", [this] { return now; }};
  FanOut fan_out{store,  terminals.connectors(), sizing, records, records,
                 prices, [this] { return now; }};
  PositionCopies copies{store, terminals.connectors(), fan_out, ledger, records};
  TvPoller poller{store, rest, fan_out, copies, memory};
};

TEST_F(TvPollerTest, WithoutSessionIdItWaitsAndAsksNothing) {
  store.update([](Json& doc) { doc["tv_session_id"] = ""; });
  // An empty session id gives a 10 s pause and the waiting status, with no call to the service.
  EXPECT_EQ(poller.run_pass(), 10s);
  EXPECT_EQ(poller.get_status().error, kStatusWaiting);
  EXPECT_TRUE(rest.calls.empty());
}

TEST_F(TvPollerTest, AccountSearchBacksOffIntoStandby) {
  LogCapture log("korvane.tv_poller");
  // Three bad answers: no account in an empty list, a timeout, and an object with no id.
  rest.set("accounts", {ok(Json::array()), failed("timed out"), ok(Json::object())});
  // The pauses are 5 s, 10 s, then 0 s on the third failure, and the fourth pass pauses 300 s in
  // standby; the missing account and the standby are each logged once.
  EXPECT_EQ(poller.run_pass(), 5s);
  EXPECT_EQ(poller.get_status().error, kStatusConnecting);
  EXPECT_EQ(poller.run_pass(), 10s);
  EXPECT_EQ(poller.run_pass(), 0s);
  EXPECT_EQ(poller.run_pass(), 300s);
  EXPECT_EQ(poller.get_status().error, kStatusStandby);
  EXPECT_EQ(log.count("conta não encontrada"), 1);
  EXPECT_EQ(log.count("API não respondeu após 3 tentativas. Entrando em modo standby."), 1);

  // A single account object with an id is accepted; the pass connects and pauses for the 1 s poll
  // interval.
  rest.set("accounts", {ok(Json::parse(R"({"id": 77})"))});
  positions("[]");
  EXPECT_EQ(poller.run_pass(), 1s);
  const auto status = poller.get_status();
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.error, "");
  EXPECT_EQ(status.account_id, "77");
  EXPECT_EQ(log.count("📺 TradingView Paper Trading account found: 77"), 1);
}

TEST_F(TvPollerTest, FailureTableBackOffAndStatusTexts) {
  struct Case {
    const char* name;
    RestAnswer accounts, positions;
    std::vector<milliseconds> pauses;
    const char* status;
    const char* logged;
    int times_logged;
  };
  // Pauses double from 2 s and stop at 32 s.
  const std::vector<milliseconds> doubling{2s, 4s, 8s, 16s, 32s, 32s};
  // 401 logs on each of its six passes; 404 goes to standby at once; 500 logs twice over six
  // passes; a positions timeout goes to standby after four doublings; an answer that is not a list
  // shows its reason as the status.
  const Case cases[] = {
      {"401", http(401), ok(Json::array()), doubling, kStatusExpired,
       "⚠ TV session expired (HTTP 401).", 6},
      // Each pass finds the account again, which starts the count anew.
      {"403 of positions",
       ok(Json::array({Json{{"id", 77}}})),
       http(403),
       {2s, 2s, 2s},
       kStatusExpired,
       "⚠ TV session expired (HTTP 403).",
       3},
      {"404",
       http(404),
       ok(Json::array()),
       {0s, 300s},
       kStatusStandby,
       "⚠ TV REST API retornou 404.",
       1},
      {"500", http(500), ok(Json::array()), doubling, "HTTP 500", "TV API error: HTTP 500", 2},
      {"positions time out",
       ok(Json::array({Json{{"id", 77}}})),
       failed("timed out"),
       {2s, 4s, 8s, 16s, 0s, 300s},
       kStatusStandby,
       "TV poller error: positions: timed out",
       2},
      {"positions not a list",
       ok(Json::array({Json{{"id", 77}}})),
       ok(Json{{"d", "busy"}}),
       {2s, 4s},
       "positions: the answer is not a list",
       "TV poller error:",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("korvane.tv_poller");
    rest.set("accounts", {c.accounts});
    rest.set("accounts/77/positions", {c.positions});
    // A fresh poller for each case starts the back-off at zero, while the shared REST fake is
    // scripted again.
    auto fresh = another_poller();
    std::vector<milliseconds> pauses;
    for (std::size_t i = 0; i < c.pauses.size(); ++i) pauses.push_back(fresh->run_pass());
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(fresh->get_status().error, c.status);
    EXPECT_FALSE(fresh->get_status().connected);
    EXPECT_EQ(log.count(c.logged), c.times_logged);
  }
  // No failure case sends an order.
  EXPECT_TRUE(terminals.sent.empty());
}

TEST_F(TvPollerTest, PollIntervalReadings) {
  // 0.2 is raised to 500 ms and 100 is lowered to 60 s; the string "2" is read as 2 s; "abc", true
  // and null fall back to 1 s.
  const std::pair<Json, milliseconds> cases[] = {
      {0.2, 500ms}, {100, 60s}, {"abc", 1s}, {"2", 2s}, {true, 1s}, {Json(), 1s},
  };
  positions("[]");
  for (const auto& test_case : cases) {
    const Json& setting = test_case.first;
    const milliseconds pause = test_case.second;
    SCOPED_TRACE(json_text::line(setting));
    LogCapture log("korvane.tv_poller");
    store.update([&](Json& doc) { doc["poll_interval"] = setting; });
    EXPECT_EQ(poller.run_pass(), pause);
    EXPECT_EQ(poller.run_pass(), pause);
    // The warning appears once per setting even across two passes, and only for a boolean or a
    // non-numeric string; null falls back silently.
    const bool bad = setting.is_boolean() || setting == "abc";
    EXPECT_EQ(log.count("poll_interval is not a number"), bad ? 1 : 0);
  }
}

TEST_F(TvPollerTest, OpensWithItsStopAndClosesOnlyOnce) {
  positions(R"([{"id": "p1", "symbol": "FX:EURUSD", "side": "buy", "qty": 2, "avgPrice": 1.1,
                 "stopLoss": 1.085, "takeProfit": null}])");
  // One new position is copied in the same pass that finds it.
  EXPECT_EQ(poller.run_pass(), 1s);
  // The exchange prefix is not in the maps: the short form is looked up and sent.
  EXPECT_EQ(
      orders(),
      std::vector<std::string>{
          R"(T1: {"action": "BUY", "symbol": "EURUSD.m", "lot": 0.1, "sl": 1.085, "tp": 0})"});
  ASSERT_EQ(sizing.distances.size(), 1u);
  // The stop distance given to sizing is avgPrice minus stopLoss: 1.1 - 1.085 = 0.015.
  EXPECT_NEAR(sizing.distances[0].value(), 0.015, 1e-12);
  ASSERT_EQ(records.stream.size(), 1u);
  const Json& event = records.stream[0].second;
  EXPECT_EQ(event["source"], "paper_trading");
  EXPECT_EQ(event["tv_symbol"], "FX:EURUSD");
  EXPECT_EQ(event["results"],
            Json::parse(R"([{"terminal": "T1", "status": "dispatched", "lot": 0.1}])"));
  EXPECT_TRUE(event["dispatch_ms"]["T1"].is_number());
  // The trade log is the audit trail of every order: SIGNAL from tv_paper, then DISPATCH.
  ASSERT_EQ(records.events.size(), 2u);
  EXPECT_EQ(records.events[0].second["source"], "tv_paper");
  EXPECT_EQ(records.events[1].first, "DISPATCH");
  EXPECT_TRUE(records.positions.empty());  // the tracked positions are left alone
  // The ledger keys the copy by the short symbol and account 77, with T1 as its only holder.
  EXPECT_EQ(ledger.find("EURUSD", "77")->terminals, std::vector<std::string>{"T1"});
  EXPECT_DOUBLE_EQ(poller.get_last_price("FX:EURUSD"), 1.1);

  // Failed fetches change nothing, and the recovery finds the position as it was.
  rest.set("accounts/77/positions",
           {failed("timed out"), http(500), ok(Json::parse(R"({"s": "error"})")),
            ok(Json::parse(R"([{"id": "p1", "symbol": "FX:EURUSD", "side": "buy"}])"))});
  for (int i = 0; i < 4; ++i) (void)poller.run_pass();
  EXPECT_TRUE(orders().empty());
  EXPECT_TRUE(poller.get_status().connected);

  // One empty answer closes nothing; the next one that agrees closes.
  positions("[]");
  (void)poller.run_pass();
  EXPECT_TRUE(orders().empty());
  (void)poller.run_pass();
  EXPECT_EQ(orders(),
            std::vector<std::string>{
                R"(T1: {"action": "CLOSE", "symbol": "EURUSD.m", "lot": 0, "sl": 0, "tp": 0})"});
  // The close removes the ledger entry.
  EXPECT_TRUE(ledger.entries().empty());
  EXPECT_DOUBLE_EQ(poller.get_last_price("FX:EURUSD"), 1.1);  // never forgotten
}

TEST_F(TvPollerTest, ARestartOrANewSessionCopiesNothingTwice) {
  // BTCUSD with side "long" is copied once.
  positions(R"([{"id": 1, "symbol": "BTCUSD", "side": "long"}])");
  (void)poller.run_pass();
  EXPECT_EQ(orders().size(), 1u);

  // reset_state forgets the account, so the next pass asks for accounts again before positions,
  // yet remembers position 1 and sends nothing.
  poller.reset_state();
  EXPECT_EQ(poller.get_status().account_id, "");
  (void)poller.run_pass();
  EXPECT_EQ(rest.calls[rest.calls.size() - 2], "accounts");
  EXPECT_TRUE(orders().empty());

  // Opened while Korvane was not running: copied at the first poll, the old one is not.
  positions(R"([{"id": 1, "symbol": "BTCUSD", "side": "long"},
                {"id": 2, "symbol": "ETHUSD", "side": "short"}])");
  // The restarted poller loads the memory file, so only ETHUSD, unseen before, is copied; its side
  // "short" becomes SELL.
  auto restarted = another_poller();
  memory.load();
  (void)restarted->run_pass();
  const auto sent = orders();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("action": "SELL", "symbol": "ETHUSD.m")"), std::string::npos);
}

TEST_F(TvPollerTest, OnlyWhatWasCopiedIsClosed) {
  LogCapture log("korvane.tv_poller");
  // A FLAT side, a plain string, a non-numeric qty and one good sell: each bad entry is skipped
  // and logged once over two passes.
  positions(R"([{"id": "f", "symbol": "NQ1!", "side": "FLAT"}, "junk",
                {"id": "q", "symbol": "ES1!", "side": "buy", "qty": "x"},
                {"id": "s", "symbol": "GC1!", "side": "sell"}])");
  (void)poller.run_pass();
  (void)poller.run_pass();
  EXPECT_EQ(orders().size(), 1u);  // the good entry after the bad ones still went out
  EXPECT_EQ(log.count("Unknown side 'FLAT' for position f, skipping."), 1);
  EXPECT_EQ(log.count("Paper Trading position q skipped: its quantity is not a number."), 1);
  EXPECT_EQ(log.count("skipped: not an object."), 1);

  // The side flips under the same id: CLOSE first, then the new entry.
  positions(R"([{"id": "s", "symbol": "GC1!", "side": "buy"}])");
  (void)poller.run_pass();
  EXPECT_EQ(orders(),
            (std::vector<std::string>{
                R"(T1: {"action": "CLOSE", "symbol": "GC1!.m", "lot": 0, "sl": 0, "tp": 0})",
                R"(T1: {"action": "BUY", "symbol": "GC1!.m", "lot": 0.1, "sl": 0, "tp": 0})"}));
  // Two empty answers close only GC1!, the one position that was copied.
  positions("[]");
  (void)poller.run_pass();
  (void)poller.run_pass();
  EXPECT_EQ(orders().size(), 1u);  // the flat, bad and junk entries send nothing as they go

  // An entry without symbol is never copied: its end would be a CLOSE of everything.
  positions(R"([{"id": "n", "side": "buy"}])");
  (void)poller.run_pass();
  // Entry n disappears here; its symbol is missing, so nothing may be closed for it.
  positions(R"([{"id": "z", "symbol": "ES1!", "side": "buy"}])");
  (void)poller.run_pass();
  EXPECT_EQ(log.count("Paper Trading position n skipped: it has no symbol."), 1);
  for (const auto& order : orders()) EXPECT_EQ(order.find(R"("symbol": "")"), std::string::npos);
}

TEST_F(TvPollerTest, ACloseGoesToTheHoldersOfTheCopyOnly) {
  // LIMIT hits its daily loss limit and is blocked, OFF is offline and DIS is switched off; of the
  // four, only ACC receives the order.
  terminals.mt5_list =
      Json::array({mt5_record("LIMIT", "connected"), mt5_record("ACC", "connected", 5012),
                   mt5_record("OFF", "offline"), mt5_record("DIS", "connected")});
  store.update([](Json& doc) {
    edit_settings(doc, SettingsRecord::terminal("LIMIT"),
                  [](auto& s) { s.max_daily_loss.value = 50; });
    edit_settings(doc, SettingsRecord::terminal("DIS"), [](auto& s) { s.enabled = false; });
  });
  positions(R"([{"id": 9, "symbol": "EURUSD", "side": "buy"}])");
  (void)poller.run_pass();
  EXPECT_EQ(orders().size(), 1u);
  EXPECT_EQ(
      records.stream.back().second["results"],
      Json::parse(R"([{"terminal": "LIMIT", "status": "blocked", "reason": "daily_loss_limit"},
                            {"terminal": "ACC", "status": "dispatched", "lot": 0.1}])"));

  // Every terminal can trade again now: the CLOSE still goes to the holder alone.
  store.update([](Json& doc) {
    edit_settings(doc, SettingsRecord::terminal("LIMIT"),
                  [](auto& s) { s.max_daily_loss.value = 0; });
    edit_settings(doc, SettingsRecord::terminal("DIS"), [](auto& s) { s.enabled = true; });
  });
  // Index 2 is OFF.
  terminals.mt5_list[2]["status"] = "connected";
  positions("[]");
  (void)poller.run_pass();
  (void)poller.run_pass();
  EXPECT_EQ(orders(),
            (std::vector<std::string>{
                R"(ACC: {"action": "CLOSE", "symbol": "EURUSD.m", "lot": 0, "sl": 0, "tp": 0})"}));
}

TEST_F(TvPollerTest, AHolderThatIsAwayGetsItsCloseWhenItIsBack) {
  LogCapture log("korvane.copies");
  // Two positions to three terminals make six orders.
  terminals.mt5_list = Json::array(
      {mt5_record("A", "connected"), mt5_record("B", "connected"), mt5_record("C", "connected")});
  positions(R"([{"id": 1, "symbol": "EURUSD", "side": "sell"},
                {"id": 2, "symbol": "GBPUSD", "side": "buy"}])");
  (void)poller.run_pass();
  EXPECT_EQ(orders().size(), 6u);

  // B is away and C is switched off when EURUSD closes, so only A gets the CLOSE, and the other
  // two are held in the ledger entry.
  terminals.mt5_list[1]["status"] = "offline";
  store.update([](Json& doc) {
    edit_settings(doc, SettingsRecord::terminal("C"), [](auto& s) { s.enabled = false; });
  });
  positions(R"([{"id": 2, "symbol": "GBPUSD", "side": "buy"}])");
  (void)poller.run_pass();
  const std::string close =
      R"({"action": "CLOSE", "symbol": "EURUSD.m", "lot": 0, "sl": 0, "tp": 0})";
  EXPECT_EQ(orders(), std::vector<std::string>{"A: " + close});
  EXPECT_EQ(log.count("is held: the terminal is switched off"), 1);
  const auto entry = ledger.find("EURUSD", "77");
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->held.size(), 2u);

  // Not back yet: nothing. Back: B gets it; C waits for the trader.
  copies.deliver_held_closes();
  EXPECT_TRUE(orders().empty());
  terminals.mt5_list[1]["status"] = "connected";
  copies.deliver_held_closes();
  EXPECT_EQ(orders(), std::vector<std::string>{"B: " + close});
  EXPECT_TRUE(copies.send_held_closes(entry->key()).has_value());
  EXPECT_EQ(orders(), std::vector<std::string>{"C: " + close});
  // The last held close removes the entry.
  EXPECT_FALSE(ledger.find("EURUSD", "77"));

  // A holder away longer than pending_close_minutes is left for the trader to check by hand.
  terminals.mt5_list[0]["status"] = "offline";
  terminals.mt5_list[1]["status"] = "offline";
  positions("[]");
  (void)poller.run_pass();
  (void)poller.run_pass();
  // 61 minutes is past the 60-minute limit, so A and B are flagged for checking by hand and
  // nothing goes to A when it returns.
  now += std::chrono::minutes(61);
  copies.deliver_held_closes();
  EXPECT_EQ(log.count("was not connected within 60 minutes"), 2);
  terminals.mt5_list[0]["status"] = "connected";
  copies.deliver_held_closes();
  EXPECT_TRUE(orders().empty());
  const Json listed = copies.listing()["copies"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["held"][0]["check_by_hand"], true);
  // Discarding the held closes removes the last entry.
  EXPECT_TRUE(copies.discard_held_closes(listed[0]["key"]));
  EXPECT_TRUE(ledger.entries().empty());
}

TEST_F(TvPollerTest, PauseAndTheCaptureKeepTradesFromBeingCopiedTwice) {
  LogCapture log("korvane.tv_poller");
  positions(R"([{"id": 1, "symbol": "EURUSD", "side": "buy"}])");
  (void)poller.run_pass();
  orders();
  // While paused, a new position is logged as not copied and never sent.
  store.update([](Json& doc) { doc["paused"] = true; });
  positions(
      R"([{"id": 1, "symbol": "EURUSD", "side": "buy"}, {"id": 2, "symbol": "XAUUSD", "side": "sell"}])");
  (void)poller.run_pass();
  EXPECT_TRUE(orders().empty());
  EXPECT_EQ(log.count("not copied: trading is paused."), 1);
  positions(R"([{"id": 2, "symbol": "XAUUSD", "side": "sell"}])");
  (void)poller.run_pass();
  EXPECT_EQ(orders().size(), 1u);  // the close of a copied position goes out while paused
  // XAUUSD was first seen while paused, so after the pause it is neither copied nor closed.
  store.update([](Json& doc) { doc["paused"] = false; });
  (void)poller.run_pass();
  positions("[]");
  (void)poller.run_pass();
  (void)poller.run_pass();
  EXPECT_TRUE(orders().empty());  // seen while paused: never opened, never closed

  // What the capture copied is not copied again; its CLOSE by the poller reaches the holders.
  CaptureTrades capture(store, fan_out, copies);
  capture.handle(Json{{"action", "BUY"}, {"symbol", "EURUSD"}});
  EXPECT_EQ(orders().size(), 1u);
  // FX:EURUSD matches the capture's EURUSD copy by its short symbol, so only GBPUSD goes out.
  positions(
      R"([{"id": 3, "symbol": "FX:EURUSD", "side": "buy"}, {"id": 4, "symbol": "GBPUSD", "side": "sell"}])");
  (void)poller.run_pass();
  auto sent = orders();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("GBPUSD"), std::string::npos);
  // The capture closes GBPUSD first: the poller then has nothing left to close there.
  capture.handle(Json{{"action", "CLOSE"}, {"symbol", "GBPUSD"}});
  EXPECT_EQ(orders().size(), 1u);
  positions("[]");
  (void)poller.run_pass();
  (void)poller.run_pass();
  // Only EURUSD is closed, sent to the holders of the capture's copy.
  sent = orders();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("CLOSE", "symbol": "EURUSD.m")"), std::string::npos);
}

TEST_F(TvPollerTest, APositionTheWebhookOpenedIsNeitherAdoptedNorClosedByThePoller) {
  terminals.mt5_list = Json::array({mt5_record("A", "connected"), mt5_record("B", "connected")});
  // A copy from another source already holds EURUSD on A.
  ledger.load([] {
    CopyEntry tracked;
    tracked.symbol = "EURUSD";
    tracked.source = "tracked";
    tracked.side = "BUY";
    tracked.terminals = {"A"};
    return CopiesLedger::Entries{tracked};
  });
  positions(R"([{"id": 1, "symbol": "FX:EURUSD", "side": "buy"}])");
  (void)poller.run_pass();
  // The poller opens its own copy on both terminals instead of taking over the tracked one.
  EXPECT_EQ(orders().size(), 2u);  // the poller's own copy, to both terminals
  positions("[]");
  (void)poller.run_pass();
  (void)poller.run_pass();
  EXPECT_EQ(orders().size(), 2u);  // its CLOSE, to its holders
  // The poller's close removes only its own entry; the tracked one is left as it was.
  const auto left = ledger.entries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].source, "tracked");
  EXPECT_EQ(left[0].terminals, std::vector<std::string>{"A"});
}

TEST_F(TvPollerTest, RememberedPositionsAreKeptPerAccountInTheirFile) {
  positions(R"([{"id": 5, "symbol": "EURUSD", "side": "buy"}])");
  (void)poller.run_pass();
  // The file maps account to position id to symbol, side and whether the position was copied.
  const Json file = Json::parse(testing_support::read_file(memory.file()));
  EXPECT_EQ(file,
            Json::parse(R"({"77": {"5": {"symbol": "EURUSD", "side": "BUY", "copied": true}}})"));

  // An unreadable file is set aside with one log line and leaves no remembered positions for the
  // account.
  testing_support::write_file(memory.file(), "{not json");
  LogCapture log("korvane.tv_poller");
  memory.load();
  EXPECT_EQ(memory.positions_of("77"), std::nullopt);
  EXPECT_EQ(log.count("could not be read and was set aside"), 1);
}

TEST_F(TvPollerTest, RefusesToSendTheCookieInTheClear) {
  LogCapture log("korvane.tv_poller");
  // Plain http to a remote host is refused with one error; loopback over http is accepted even
  // though nothing listens on port 1.
  EXPECT_FALSE(poller.start("http://papertrading.example/trading"));
  EXPECT_EQ(log.messages(logging::Level::error).size(), 1u);
  EXPECT_TRUE(poller.start("http://127.0.0.1:1/trading"));
  // stop ends what start began, so the test leaves nothing running.
  poller.stop();
}

}  // namespace
}  // namespace korvane::tradingview
