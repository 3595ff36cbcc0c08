/*
 * Checks Mt5Exchange, the file handover with one terminal's files directory. write_signal stamps a
 * signal with the clock's time into tv_signal.json, check_heartbeat turns ea_heartbeat.json into
 * liveness and account figures, and read_execution_results takes ea_result.json once. The
 * exchange's clock lambda reads the fixture's `now`, so a test moves time by assigning to it, and
 * a LogCapture counts what each call logged.
 */
#include <gtest/gtest.h>

#include <thread>

#include "mt5/mt5_exchange.hpp"
#include "support/file_age.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/json_text.hpp"

namespace korvane::mt5 {
namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::TempDir;

// 2025-03-04 09:20:00.25 UTC.
const clock::TimePoint kNow =
    clock::TimePoint(std::chrono::seconds(1741080000)) + std::chrono::milliseconds(250);

// The signal's text is closed after timestamp and datetime instead of a copy of it being
// rendered: the same text as the copy's.
TEST(SignalDocumentText, IsTheTextOfTheSignalWithItsTimes) {
  const Json signals[] = {
      Json{{"action", "BUY"},
           {"symbol", "ÍNDICE"},
           {"lot", 0.1},
           {"sl", 0},
           {"tp", 1.1},
           {"sl_dist", 0.0},
           {"tp_dist", 0.01}},
      Json{{"action", "CLOSE"}, {"timestamp", 1}},  // a member of its own stays in its place
      Json::object(),
      Json("not an object"),
  };
  for (const auto& signal : signals) {
    // A non-object becomes an empty object before the two times are set, and an existing
    // "timestamp" is overwritten in its place rather than moved to the end.
    Json document = signal.is_object() ? signal : Json::object();
    document["timestamp"] = 1741080000.25;
    document["datetime"] = "2025-03-04T10:20:00.250000";
    EXPECT_EQ(signal_document_text(signal, 1741080000.25, "2025-03-04T10:20:00.250000"),
              json_text::signal_file_text(document));
  }
}

class ExchangeTest : public testing::Test {
 protected:
  fs::path files() const { return dir / "MQL5" / "Files"; }
  TempDir dir;
  clock::TimePoint now = kNow;
  // `now` is declared before `exchange`, so it is initialized before the clock lambda can read it.
  Mt5Exchange exchange{[this] { return now; }};
  LogCapture log{"korvane.mt5_manager"};
};

TEST_F(ExchangeTest, SignalFileIsAsciiTextInTheProducersOrderWithNumberKindsKept) {
  Signal signal = Json::object();
  signal["action"] = "BUY";
  signal["symbol"] = "\xC3\x8DNDICE\xF0\x9F\x93\x88";  // ÍNDICE + U+1F4C8
  signal["lot"] = 0.1;
  signal["sl"] = 0;
  signal["tp"] = 95000.0;
  signal["sl_dist"] = 0.0;
  signal["tp_dist"] = 1e-05;
  ASSERT_TRUE(exchange.write_signal("T1", files(), signal));

  const std::string expected =
      "{\n"
      "  \"action\": \"BUY\",\n"
      "  \"symbol\": \"\\u00cdNDICE\\ud83d\\udcc8\",\n"
      "  \"lot\": 0.1,\n"
      "  \"sl\": 0,\n"
      "  \"tp\": 95000.0,\n"
      "  \"sl_dist\": 0.0,\n"
      "  \"tp_dist\": 1e-05,\n"
      "  \"timestamp\": 1741080000.25,\n"
      "  \"datetime\": \"" +
      clock::iso_local(kNow) + "\"\n}";
  EXPECT_EQ(testing_support::read_file(files() / "tv_signal.json"), expected);
  EXPECT_EQ(
      log.count("INFO: Signal dispatched to T1: BUY \xC3\x8DNDICE\xF0\x9F\x93\x88 @ lot 0.10"), 1);
}

TEST_F(ExchangeTest, RewriteKeepsTimestampPlaceAndLeavesNoTailOfTheLongerOldText) {
  // The 300-character symbol makes the first text longer than the second, so any old bytes left
  // past the second text's end would make the parse below throw.
  Signal first{{"action", "SELL"}, {"symbol", std::string(300, 'X')}, {"lot", 2.5}};
  ASSERT_TRUE(exchange.write_signal("T1", files(), first));
  now += std::chrono::seconds(1);
  // This signal has its own timestamp first, so the stamp keeps that place and replaces 0 with
  // kNow plus one second, 1741080001.25. The empty symbol logs as two spaces and the missing lot
  // as 0.00.
  Signal second{{"timestamp", 0}, {"action", "CLOSE"}, {"symbol", ""}};
  ASSERT_TRUE(exchange.write_signal("T1", files(), second));

  const auto text = testing_support::read_file(files() / "tv_signal.json");
  const Json written = json_text::parse(text);  // throws on a tail of the old text
  EXPECT_EQ(written.begin().key(), "timestamp");
  EXPECT_EQ(written["timestamp"].get<double>(), 1741080001.25);
  EXPECT_EQ(written["action"], "CLOSE");
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(log.count("Signal dispatched to T1: CLOSE  @ lot 0.00"), 1);
}

TEST_F(ExchangeTest, ConcurrentDispatchesToOneTerminalNeverMixTheirBytes) {
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    // The symbols are 10, 50, 90 and 130 copies of one letter, A to D. The final file must parse
    // and hold a single letter, which interleaved bytes from two writes would break.
    const std::string symbol(10 + 40 * t, static_cast<char>('A' + t));
    threads.emplace_back([&, symbol] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(
            exchange.write_signal("T1", files(), Signal{{"action", "BUY"}, {"symbol", symbol}}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const Json written = json_text::parse(testing_support::read_file(files() / "tv_signal.json"));
  const std::string symbol = written["symbol"];
  EXPECT_EQ(symbol, std::string(symbol.size(), symbol.front()));
}

TEST_F(ExchangeTest, UnwritableSignalFileAnswersFalseWithTheErrorLine) {
  fs::create_directories(files() / "tv_signal.json");  // a folder where the file belongs
  EXPECT_FALSE(exchange.write_signal("T1", files(), Signal{{"action", "BUY"}}));
  EXPECT_EQ(log.count("ERROR: Failed to write signal to "), 1);
}

TEST_F(ExchangeTest, HeartbeatIsLiveOnlyUnderOneHundredTwentySeconds) {
  const auto path = files() / "ea_heartbeat.json";
  testing_support::write_file(path, R"({"balance": 5000.5, "terminal_path": "C:\\MT5"})");
  // Liveness means strictly under 120 seconds: 119.999 is live and 120.0 is not, yet every case
  // still yields figures.
  const struct {
    double age;
    bool live;
  } cases[] = {{0.0, true}, {119.999, true}, {120.0, false}, {3600.0, false}};
  // The file keeps one whole-second time (Windows' standard library sets no finer one); the
  // clock moves instead.
  const auto modified = clock::TimePoint(std::chrono::seconds(1741080000));
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(modified));
  for (const auto& c : cases) {
    // The double age is cast to the clock's duration and added to the file's time, so there is no
    // whole-second rounding on this side.
    now = modified + std::chrono::duration_cast<clock::TimePoint::duration>(
                         std::chrono::duration<double>(c.age));
    const auto check = exchange.check_heartbeat(files());
    EXPECT_EQ(check.live, c.live) << "age " << c.age;
    ASSERT_TRUE(check.account_info) << "an old heartbeat still gives its figures";
    // Absent members take defaults in a fixed order (equity 0, tick_value 1, tick_size 0.01, empty
    // login fields, zero counts), and terminal_path is dropped.
    EXPECT_EQ(json_text::line(*check.account_info),
              R"({"balance": 5000.5, "equity": 0, "tick_value": 1, "tick_size": 0.01, )"
              R"("account_login": "", "account_server": "", "account_name": "", )"
              R"("consecutive_losses": 0, "daily_pnl_today": 0.0})");
  }
}

TEST_F(ExchangeTest, HeartbeatThatCannotServeCountsAsMissing) {
  const auto path = files() / "ea_heartbeat.json";
  // Each of these gives neither liveness nor figures: an empty object, bytes before the brace, a
  // cut-off object, an empty file, an array and invalid UTF-8. A directory that does not exist
  // gives the same.
  const char* cases[] = {"{}",     "\xEF\xBB\xBF{\"balance\": 1}", "{\"balance\": 1", "",
                         "[1, 2]", "{\"account_name\": \"\xFF\"}"};
  for (const char* bytes : cases) {
    testing_support::write_file(path, bytes);
    const auto check = exchange.check_heartbeat(files());
    EXPECT_FALSE(check.live) << bytes;
    EXPECT_FALSE(check.account_info) << bytes;
  }
  EXPECT_FALSE(exchange.check_heartbeat(dir / "nowhere").account_info);
}

TEST_F(ExchangeTest, UnusableHeartbeatWarnsOncePerChangeOfTheFile) {
  const auto path = files() / "ea_heartbeat.json";
  // Two checks of one unusable file log one warning, while rewriting it with other content and
  // another modification time logs a second.
  testing_support::write_file(path, "[1]");
  testing_support::set_age(path, now, 10);
  exchange.check_heartbeat(files());
  exchange.check_heartbeat(files());
  EXPECT_EQ(log.count("WARNING: Unusable heartbeat file"), 1);
  testing_support::write_file(path, "\"text\"");
  testing_support::set_age(path, now, 5);
  exchange.check_heartbeat(files());
  EXPECT_EQ(log.count("WARNING: Unusable heartbeat file"), 2);
}

TEST_F(ExchangeTest, ResultIsTakenOnceAndTheFileRemoved) {
  const auto path = files() / "ea_result.json";
  testing_support::write_file(path, R"({"success": true, "profit": -12.5, "ticket": 7})");
  const auto result = exchange.read_execution_results(files());
  ASSERT_TRUE(result);
  EXPECT_EQ(json_text::line(*result), R"({"success": true, "profit": -12.5, "ticket": 7})");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(exchange.read_execution_results(files()));
}

TEST_F(ExchangeTest, ResultStillBeingWrittenOrEmptyStaysInPlace) {
  const auto path = files() / "ea_result.json";
  // Partial, empty, prefixed or blank text is left byte for byte in place and yields nothing. Once
  // the file holds a complete object, it is taken.
  for (const char* bytes : {"{\"success\": tr", "{}", "\xEF\xBB\xBF{\"profit\": 1}", "  "}) {
    testing_support::write_file(path, bytes);
    EXPECT_FALSE(exchange.read_execution_results(files())) << bytes;
    EXPECT_EQ(testing_support::read_file(path), bytes);
  }
  testing_support::write_file(path, R"({"success": true})");
  EXPECT_TRUE(exchange.read_execution_results(files()));
}

TEST_F(ExchangeTest, UnusableResultIsMovedAsideWithOneWarning) {
  const auto path = files() / "ea_result.json";
  for (const char* bytes : {"[{\"profit\": 1}]", "{\"message\": \"\xC3\x28\"}"}) {
    testing_support::write_file(path, bytes);
    EXPECT_FALSE(exchange.read_execution_results(files()));
    EXPECT_FALSE(fs::exists(path)) << "the slot is free for the next result";
    // The bad file is renamed to its path plus ".bad-" and the stamp of `now`. Since `now` does
    // not move, both cases share that name, so the test removes it before the next case.
    const auto aside = fs::path(path.string() + ".bad-" + clock::file_stamp(now));
    EXPECT_EQ(testing_support::read_file(aside), bytes);
    fs::remove(aside);
  }
  EXPECT_EQ(log.count("WARNING: Unusable result file"), 2);
}

}  // namespace
}  // namespace korvane::mt5
