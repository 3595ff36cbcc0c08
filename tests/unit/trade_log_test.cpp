/*
 * Checks TradeLog, which appends one JSON line per trade event to logs/trades_<local date>.jsonl
 * under its home folder. An injected clock supplies both the timestamp and the file name. The line
 * is built straight as text and must match the JSON rendering of the same event. Each write also
 * logs a one-line summary, and a failed write is logged rather than thrown. Reading returns the
 * last lines of today's file and skips damaged ones.
 */
#include "persistence/trade_log.hpp"

#include <gtest/gtest.h>

#include "platform/line_end.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using logging::Level;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

class TradeLogTest : public ::testing::Test {
 protected:
  TradeLog make_log() {
    // The clock lambda reads now at every event, so tests can move time between writes.
    return TradeLog(home.path(), [this] { return now; });
  }
  std::filesystem::path today_file() const {
    return home / "logs" / ("trades_" + clock::local_date(now) + ".jsonl");
  }

  TempDir home;
  // The 120456 microseconds appear in ts as '.120', in milliseconds, cut rather than rounded, as
  // the midnight test also shows.
  clock::TimePoint now = clock::from_local(2026, 3, 2, 14, 5, 9, 120456);
};

TEST_F(TradeLogTest, WritesOneLinePerEventAndDropsEmptyMembers) {
  // Empty members are dropped: ticket 0, success false, profit 0.0, an empty account and empty
  // details do not appear. An unset source becomes 'korvane', but one set to '' is left out.
  // Integers stay integers (lot 1), and non-ASCII text is written as is, with quotes escaped.
  const struct {
    const char* event;
    TradeEventFields fields;
    const char* line;
  } cases[] = {
      {"SIGNAL",
       TradeEventFields()
           .set_source("webhook")
           .set_action("BUY")
           .set_symbol("BTCUSD")
           .set_sl(95000.0)
           .set_tp(100000.0),
       R"({"ts": "2026-03-02T14:05:09.120", "event": "SIGNAL", "source": "webhook", "action": "BUY", "symbol": "BTCUSD", "sl": 95000.0, "tp": 100000.0})"},
      {"EXECUTION",
       TradeEventFields()
           .set_source("mt5_ea")
           .set_action("CLOSE")
           .set_symbol("EURUSD.m")
           .set_lot(0.1)
           .set_ticket(0)
           .set_profit(-12.5)
           .set_success(false)
           .set_account("5001")
           .set_error("Requote"),
       R"({"ts": "2026-03-02T14:05:09.120", "event": "EXECUTION", "source": "mt5_ea", "action": "CLOSE", "symbol": "EURUSD.m", "lot": 0.1, "profit": -12.5, "account": "5001", "error": "Requote"})"},
      {"EXECUTION",
       TradeEventFields()
           .set_source("mt5_ea")
           .set_lot(1)
           .set_ticket(123456789)
           .set_profit(0.0)
           .set_success(true),
       R"({"ts": "2026-03-02T14:05:09.120", "event": "EXECUTION", "source": "mt5_ea", "lot": 1, "ticket": 123456789, "success": true})"},
      {"DISPATCH",
       TradeEventFields()
           .set_action("SELL")
           .set_symbol("ÍNDICE\"X")
           .set_account("")
           .set_error("terminal_disabled")
           .set_details(Json{{"terminal", "nt8_9091"}}),
       R"({"ts": "2026-03-02T14:05:09.120", "event": "DISPATCH", "source": "korvane", "action": "SELL", "symbol": "ÍNDICE\"X", "error": "terminal_disabled", "details": {"terminal": "nt8_9091"}})"},
      {"SIGNAL", TradeEventFields().set_source("").set_details(Json::object()),
       R"({"ts": "2026-03-02T14:05:09.120", "event": "SIGNAL"})"},
  };
  auto log = make_log();
  std::string expected;
  for (const auto& c : cases) {
    log.log_event(c.event, c.fields);
    expected += c.line;
    // Every line ends in the platform's line ending, which is not necessarily a bare newline.
    expected += platform::kLineEnd;
  }
  EXPECT_EQ(read_file(today_file()), expected);
}

// The line is written straight into text: the same as the event's JSON rendered as a line.
TEST(TradeEventLine, IsTheLineOfTheEvent) {
  // Edge values that the text writer must render exactly as the JSON writer does: control
  // characters, the largest uint64 ticket, negative zero, a tiny float, a numeric account and a
  // backslash.
  const TradeEventFields cases[] = {
      TradeEventFields(),
      TradeEventFields().set_source("").set_lot(0.0).set_success(false).set_details(Json()),
      TradeEventFields()
          .set_source("tv_cdp")
          .set_action("BUY")
          .set_symbol("ÍNDICE\"X\n\x01")
          .set_lot(2)
          .set_sl(1.08)
          .set_tp(-0.0)
          .set_ticket(std::uint64_t{18446744073709551615ULL})
          .set_profit(1e-7)
          .set_success(true)
          .set_account(5012)
          .set_server("Broker-Demo")
          .set_error("a\\b")
          .set_details(Json{{"terminal", "T1"}, {"list", {1, 2.5, "x"}}}),
  };
  for (const auto& fields : cases) {
    // A type containing a quote and non-ASCII text checks that the event type is escaped too.
    for (const char* type : {"SIGNAL", "DISPATCH", "é\""}) {
      EXPECT_EQ(trade_event_line("2026-03-02T14:05:09.120", type, fields),
                json_text::line(make_trade_event("2026-03-02T14:05:09.120", type, fields)));
    }
  }
}

TEST_F(TradeLogTest, LogsEachEventWithAnEmptyTicketForZero) {
  LogCapture capture("korvane.trade_log");
  auto log = make_log();
  log.log_event("EXECUTION", TradeEventFields()
                                 .set_source("mt5_ea")
                                 .set_action("CLOSE")
                                 .set_symbol("EURUSD")
                                 .set_lot(0.1)
                                 .set_ticket(0));
  log.log_event("EXECUTION", TradeEventFields()
                                 .set_source("mt5_ea")
                                 .set_action("BUY")
                                 .set_symbol("EURUSD")
                                 .set_lot(0.125)
                                 .set_ticket(42));
  // The lot is shown with two decimals, so 0.125 shows as 0.12, and a zero ticket shows as nothing
  // after 'ticket='.
  EXPECT_EQ(capture.messages(Level::info),
            (std::vector<std::string>{"📝 EXECUTION | mt5_ea CLOSE EURUSD lot=0.10 ticket=",
                                      "📝 EXECUTION | mt5_ea BUY EURUSD lot=0.12 ticket=42"}));
}

TEST_F(TradeLogTest, SplitsFilesAtLocalMidnight) {
  auto log = make_log();
  // One microsecond before midnight stays in the March 2 file with ts ending .999, and the next
  // event opens the March 3 file.
  now = clock::from_local(2026, 3, 2, 23, 59, 59, 999999);
  log.log_event("SIGNAL", TradeEventFields().set_symbol("A"));
  now = clock::from_local(2026, 3, 3, 0, 0, 0, 0);
  log.log_event("SIGNAL", TradeEventFields().set_symbol("B"));

  const auto first = json_text::parse(read_file(home / "logs" / "trades_2026-03-02.jsonl"));
  const auto second = json_text::parse(read_file(home / "logs" / "trades_2026-03-03.jsonl"));
  EXPECT_EQ(first["ts"], "2026-03-02T23:59:59.999");
  EXPECT_EQ(second["ts"], "2026-03-03T00:00:00.000");
  // Reading looks at today's file only.
  const Json recent = log.get_recent_events();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["symbol"], "B");
}

TEST_F(TradeLogTest, RecentEventsAreTheLastLinesOldestFirstWithoutDamagedOnes) {
  auto log = make_log();
  EXPECT_EQ(log.get_recent_events(), Json::array());  // no file yet

  std::string text;
  for (int i = 0; i < 250; ++i) {
    if (i == 160 || i == 200) {
      text += "{\"ts\": \"2026-03-02T14:0\n";  // cut short
    } else if (i == 249) {
      text += "   \r\n";
    } else {
      text += R"({"event": "SIGNAL", "n": )" + std::to_string(i) + "}\r\n";
    }
  }
  write_file(today_file(), text);
  const Json recent = log.get_recent_events(100);
  ASSERT_EQ(recent.size(), 97u);
  EXPECT_EQ(recent.front()["n"], 150);
  EXPECT_EQ(recent.back()["n"], 248);
  // The last two lines are 248 and the blank 249, so one event comes back. A count of zero or less
  // gives an empty array.
  EXPECT_EQ(log.get_recent_events(2).size(), 1u);
  EXPECT_EQ(log.get_recent_events(0), Json::array());
  EXPECT_EQ(log.get_recent_events(-5), Json::array());
}

// The day's file stays open between lines; one moved away meanwhile (where the system lets
// an open file move) makes the next line start a new file at the path. No line is lost.
TEST_F(TradeLogTest, FileMovedAwayGetsTheNextLinesAtItsPath) {
  auto log = make_log();
  log.log_event("SIGNAL", TradeEventFields().set_symbol("A"));
  const auto moved = home / "moved.jsonl";
  std::error_code ec;
  // The error_code overload lets the test go on where an open file cannot be renamed; in that case
  // all three lines stay in today's file.
  std::filesystem::rename(today_file(), moved, ec);
  log.log_event("SIGNAL", TradeEventFields().set_symbol("B"));
  log.log_event("SIGNAL", TradeEventFields().set_symbol("C"));

  std::string all = ec ? std::string() : read_file(moved);
  all += read_file(today_file());
  std::vector<std::string> symbols;
  std::size_t start = 0;
  // Splits on the platform line ending and reads each line's symbol in file order, with the moved
  // file first.
  for (std::size_t end; (end = all.find(platform::kLineEnd, start)) != std::string::npos;
       start = end + platform::kLineEnd.size()) {
    symbols.push_back(json_text::parse(all.substr(start, end - start))["symbol"]);
  }
  EXPECT_EQ(symbols, (std::vector<std::string>{"A", "B", "C"}));
  if (!ec) {
    EXPECT_EQ(json_text::parse(read_file(moved))["symbol"], "A") << "B went to the moved file";
  }
}

TEST_F(TradeLogTest, FailedWriteIsLoggedAndSwallowed) {
  // A plain file at logs keeps the folder from being created, so the write must fail.
  write_file(home / "logs", "a file where the folder should be");
  LogCapture capture("korvane.trade_log");
  auto log = make_log();
  EXPECT_NO_THROW(log.log_event("SIGNAL", TradeEventFields().set_symbol("A")));
  const auto errors = capture.messages(Level::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Failed to write trade log: ", 0), 0u) << errors[0];
  // Exactly one info line is still logged for the event even though its write failed.
  EXPECT_EQ(capture.messages(Level::info).size(), 1u);
}

}  // namespace
}  // namespace korvane
