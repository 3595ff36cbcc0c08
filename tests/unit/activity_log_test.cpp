/*
 * Tests the day's activity summary and two route sets: the one that answers the activity snapshot,
 * and the copies routes that close or discard closes still owed to terminals. The ActivityLog
 * tests move a settable clock, feed events through note() and read snapshot(). The copies tests
 * wire a fan-out, a position-copies object and a ledger over fake terminals, then post to the
 * routes through a Router.
 */
#include "core/activity_log.hpp"

#include <gtest/gtest.h>

#include "core/copies_routes.hpp"
#include "support/fake_signal_road.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using testing_support::FakePrices;
using testing_support::FakeRecords;
using testing_support::FakeSizing;
using testing_support::FakeTerminals;
using testing_support::mt5_record;
using testing_support::TempDir;

// Builds a BUY EURUSD signal event with the per-terminal results and the dispatch_ms map that a
// test chooses.
Json signal(const char* ts, const Json& results, const Json& dispatch_ms) {
  return Json{{"action", "BUY"},
              {"symbol", "EURUSD"},
              {"tv_symbol", "EURUSD"},
              {"source", "webhook"},
              {"results", results},
              {"dispatch_ms", dispatch_ms},
              {"ts", ts}};
}

TEST(ActivityLog, CountsTheDayAndKeepsItsLastSignals) {
  clock::TimePoint now = clock::from_local(2026, 3, 2, 9);
  // The log reads the time through this lambda, so moving `now` later moves the log into a new
  // day.
  ActivityLog activity([&now] { return now; });
  const Json empty = activity.snapshot();
  EXPECT_EQ(empty["date"], "2026-03-02");
  EXPECT_EQ(empty["counts"]["signals"], 0);
  EXPECT_TRUE(empty["signals"].empty());

  activity.note("signal",
                signal("2026-03-02T09:00:01",
                       Json::parse(R"([{"terminal": "A", "status": "dispatched", "lot": 0.1},
                                                 {"terminal": "B", "status": "queued", "lot": 0.1},
                                                 {"terminal": "C", "status": "blocked", "reason": "daily_loss_limit"},
                                                 {"terminal": "D", "status": "skipped", "reason": "disabled"},
                                                 {"terminal": "E", "status": "error", "lot": 0}])"),
                       Json{{"A", 4.5}, {"B", 12.25}, {"E", 1.0}}));
  // The queued one is written later; a refused webhook, a repeat (told twice) and a pause.
  activity.note("dispatch", Json{{"terminal", "B"}, {"status", "dispatched"}});
  activity.note("webhook_refused",
                Json{{"status", "401"}, {"reason", "Unauthorized"}, {"ts", "x"}});
  activity.note("duplicate_alert", Json{{"id", "a-1"}, {"action", "BUY"}});
  activity.note("webhook_refused", Json{{"status", "duplicate"}, {"reason", "repeated alert"}});
  activity.note("webhook_refused", Json{{"status", "paused"}, {"reason", "trading is paused"}});
  // A fan-out that handed nothing over counts as a signal without a time.
  activity.note("signal", signal("2026-03-02T09:00:02", Json::array(), Json::object()));
  activity.note("execution", Json{{"terminal", "A"}, {"success", true}});
  activity.note("log", Json{{"msg", "a line"}});

  const Json day = activity.snapshot();
  // Dispatched counts A plus the later dispatch of B. Refused counts the 401 and the pause but not
  // the refusal whose status is duplicate, which is counted once under duplicates through
  // duplicate_alert. The execution and log events change no count.
  EXPECT_EQ(day["counts"], Json::parse(R"({"signals": 2, "dispatched": 2, "queued": 1,
      "blocked": 1, "skipped": 1, "failed": 1, "refused": 2, "duplicates": 1})"));
  ASSERT_EQ(day["signals"].size(), 2u);
  EXPECT_EQ(day["signals"][0]["ts"], "2026-03-02T09:00:01");  // oldest first
  EXPECT_EQ(day["refusals"].size(), 2u);
  ASSERT_EQ(day["dispatch_ms"].size(), 1u);  // the slowest hand-over of the one that had any
  // 12.25 is B's time, the largest of A's 4.5, B's 12.25 and E's 1.0.
  EXPECT_EQ(day["dispatch_ms"][0],
            Json::parse(R"({"ts": "2026-03-02T09:00:01", "action": "BUY", "symbol": "EURUSD",
                            "ms": 12.25})"));

  // The last 50 signals and the last 100 times are kept.
  for (int i = 0; i < 120; ++i) {
    activity.note("signal", signal("2026-03-02T10:00:00", Json::parse(R"([{"terminal": "A",
                  "status": "dispatched"}])"),
                                   Json{{"A", static_cast<double>(i)}}));
  }
  const Json busy = activity.snapshot();
  // 122 signals were noted, 2 earlier and 120 in the loop, but only kSignalsKept signals and
  // kTimingsKept timings stay. The newest comes last, so the final timing is the one from i = 119.
  EXPECT_EQ(busy["signals"].size(), ActivityLog::kSignalsKept);
  EXPECT_EQ(busy["dispatch_ms"].size(), ActivityLog::kTimingsKept);
  EXPECT_EQ(busy["dispatch_ms"].back()["ms"], 119.0);
  EXPECT_EQ(busy["counts"]["signals"], 122);

  // A new local day starts empty, in the snapshot at once and in what is noted next.
  now = clock::from_local(2026, 3, 3, 0, 0, 1);
  EXPECT_EQ(activity.snapshot()["counts"]["signals"], 0);
  EXPECT_TRUE(activity.snapshot()["signals"].empty());
  activity.note("duplicate_alert", Json{{"id", "b"}});
  const Json next = activity.snapshot();
  EXPECT_EQ(next["date"], "2026-03-03");
  EXPECT_EQ(next["counts"]["duplicates"], 1);
  // The duplicate counts in the new day, and the old day's signals do not come back.
  EXPECT_EQ(next["counts"]["signals"], 0);
}

TEST(ActivityLog, TheRouteAnswersTheSnapshot) {
  ActivityLog activity;
  // The timestamp here is just text; the test checks only that the route returns the snapshot as
  // JSON.
  activity.note("signal", signal("t", Json::array(), Json::object()));
  http::Router router;
  add_activity_routes(router, activity);
  const auto match = router.match("GET", "/api/activity");
  ASSERT_TRUE(match.handler);
  http::Request request;
  const auto answer = (*match.handler)(request);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(json_text::parse(answer.body)["counts"]["signals"], 1);
}

// POST /api/copies/<key>/close and /discard, for one terminal or all of them.
class CopiesRoutesTest : public testing::Test {
 protected:
  CopiesRoutesTest() {
    fan_out.set_observer(&copies);
    store.prepare();
    // A is connected, B is offline and REFUSES is connected; C is not in the terminal list at all.
    terminals.mt5_list = Json::array({mt5_record("A", "connected"), mt5_record("B", "offline"),
                                      mt5_record("REFUSES", "connected")});
    const auto since = now - std::chrono::minutes(5);
    // The ledger starts with one entry in the closing state that owes a close to four terminals.
    // C's close carries the reason "not connected in time" and is the one to check by hand.
    ledger.load([&] {
      CopyEntry entry;
      entry.symbol = "FX:EURUSD";
      entry.account = "77";
      entry.source = "tv_cdp";
      entry.side = "BUY";
      entry.state = CopyEntry::State::closing;
      entry.first_seen = since;
      entry.held = {HeldClose::owed("A", "disabled", since),
                    HeldClose::owed("B", "offline", since),
                    HeldClose::owed("REFUSES", "disabled", since),
                    {"C", "offline", since, true, "not connected in time"}};
      return CopiesLedger::Entries{entry};
    });
    add_copies_routes(router, copies);
  }

  // Matches the route first, then copies its path parameters, such as the key, into the request
  // the handler sees.
  http::Response post(const std::string& path, const std::string& body) {
    http::Request request;
    request.method = "POST";
    request.path = path;
    request.body = body;
    auto match = router.match("POST", path);
    EXPECT_TRUE(match.handler) << path;
    request.params = match.params;
    return (*match.handler)(request);
  }
  // Lists the terminals still owed a close, over all entries, in ledger order.
  std::vector<std::string> held() {
    std::vector<std::string> ids;
    for (const auto& entry : ledger.entries())
      for (const auto& h : entry.held) ids.push_back(h.terminal);
    return ids;
  }

  // Members are built in declaration order: the folder and store come before the ledger and the
  // fan-out, and both of those come before copies, which takes them.
  TempDir home;
  ConfigStore store{home.path()};
  FakeTerminals terminals;
  FakeSizing sizing;
  FakeRecords records;
  FakePrices prices;
  clock::TimePoint now = clock::from_local(2026, 3, 2, 12);
  // The ledger and the fan-out read `now` through lambdas, so a test can move the clock after
  // construction.
  CopiesLedger ledger{home.path() / "Config" / "copies.json", [this] { return now; }};
  FanOut fan_out{store,  terminals.connectors(), sizing, records, records,
                 prices, [this] { return now; }};
  PositionCopies copies{store, terminals.connectors(), fan_out, ledger, records};
  http::Router router;
};

TEST_F(CopiesRoutesTest, OneTerminalsCloseIsSentAndAnswered) {
  const auto sent = post("/api/copies/EURUSD@77/close", R"({"terminal": "A"})");
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(
      json_text::parse(sent.body),
      Json::parse(R"({"results": [{"status": "dispatched", "terminal": "A"}], "status": "ok"})"));
  ASSERT_EQ(terminals.sent.size(), 1u);
  EXPECT_EQ(terminals.sent[0].first, "A");
  // A's close was sent and its debt cleared, while the other three stay, in their order.
  EXPECT_EQ(held(), (std::vector<std::string>{"B", "REFUSES", "C"}));

  // All the rest (answers list members in name order): the offline one and the refusing one
  // keep theirs, each with its outcome; the one to check by hand is not sent.
  const auto rest = post("/api/copies/EURUSD@77/close", "");
  // B is skipped with its offline reason and REFUSES answers error. C appears neither in the
  // results nor among the sent orders.
  EXPECT_EQ(json_text::parse(rest.body)["results"],
            Json::parse(R"([{"reason": "offline", "status": "skipped", "terminal": "B"},
                            {"status": "error", "terminal": "REFUSES"}])"));
  EXPECT_EQ(held(), (std::vector<std::string>{"B", "REFUSES", "C"}));
  // Nothing owed to that terminal: nothing sent.
  EXPECT_EQ(
      json_text::parse(post("/api/copies/EURUSD@77/close", R"({"terminal": "C"})").body)["results"],
      Json::array());
}

TEST_F(CopiesRoutesTest, DiscardTakesOneTerminalOrAll) {
  EXPECT_EQ(post("/api/copies/EURUSD@77/discard", R"({"terminal": "C"})").status, 200);
  // A discard drops debts without sending anything, and discarding all of them removes the whole
  // entry.
  EXPECT_EQ(held(), (std::vector<std::string>{"A", "B", "REFUSES"}));
  EXPECT_EQ(post("/api/copies/EURUSD@77/discard", "{}").status, 200);
  EXPECT_TRUE(ledger.entries().empty());
  EXPECT_TRUE(terminals.sent.empty());
}

TEST_F(CopiesRoutesTest, UnknownKeysAndBadBodiesAreRefused) {
  // A key with no entry gives 404 whatever the body. A body that is not an object, or whose
  // terminal is not text, gives 400.
  EXPECT_EQ(post("/api/copies/GBPUSD/close", "").status, 404);
  EXPECT_EQ(post("/api/copies/GBPUSD/discard", R"({"terminal": "A"})").status, 404);
  EXPECT_EQ(post("/api/copies/EURUSD@77/close", R"({"terminal": 5})").status, 400);
  EXPECT_EQ(post("/api/copies/EURUSD@77/discard", "[1]").status, 400);
  EXPECT_EQ(post("/api/copies/EURUSD@77/close", "{oops").status, 400);
  // None of the refused requests changed the ledger.
  EXPECT_EQ(held().size(), 4u);
}

}  // namespace
}  // namespace korvane
