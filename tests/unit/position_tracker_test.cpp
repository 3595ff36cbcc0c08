/*
 * Exercises PositionTracker, which keeps open positions in memory keyed by upper-cased symbol and
 * mirrors them to open_positions.json through a writer that runs behind the callers. The fixture
 * injects a clock that moves one second per reading, so record timestamps count the clock reads
 * each operation makes. Tests call flush before reading the file because changes reach it
 * asynchronously. init loads a file already on disk, and a tracker going out of scope writes any
 * change still pending.
 */
#include "persistence/position_tracker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using logging::Level;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

class PositionTrackerTest : public ::testing::Test {
 protected:
  // The clock lambda reads now, and the tracker uses resources.path(). Both members are declared
  // before tracker, so they are set before it is built.
  PositionTrackerTest() : tracker(resources.path(), [this] { return tick(); }) {}

  // Every reading of the clock is one second later.
  clock::TimePoint tick() {
    now += std::chrono::seconds(1);
    return now;
  }
  // The file as the writer left it once every change so far reached it.
  std::string file_text() {
    // Without flush the writer may not yet have saved the latest change, and the text would lag
    // behind memory.
    tracker.flush();
    return read_file(resources / "open_positions.json");
  }

  TempDir resources;
  // Starts at 14:00:00.250000, so the first tick gives 14:00:01.250000; the fraction keeps the
  // microsecond part visible.
  clock::TimePoint now = clock::from_local(2026, 3, 2, 14, 0, 0, 250000);
  PositionTracker tracker;
};

TEST_F(PositionTrackerTest, OpenStoresTheRecordAndWritesTheFile) {
  LogCapture log("korvane.position_tracker");
  tracker.on_open("btcusd", "BUY", 95000.0, 100000.0);
  // opened_at and last_modified take consecutive ticks, 14:00:01.25 and 14:00:02.25, so on_open
  // reads the clock twice. The key is upper-cased, the side lower-cased, and price defaults to 0
  // with no terminals.
  EXPECT_EQ(file_text(), R"({
  "BTCUSD": {
    "side": "buy",
    "sl": 95000.0,
    "tp": 100000.0,
    "price": 0,
    "terminals": [],
    "opened_at": "2026-03-02T14:00:01.250000",
    "last_modified": "2026-03-02T14:00:02.250000"
  }
})");
  EXPECT_EQ(log.messages(Level::info),
            std::vector<std::string>{"📌 Posição registrada: BUY BTCUSD SL=95000.0 TP=100000.0"});
  EXPECT_TRUE(tracker.is_tracked("BtcUsd"));
  // Lookups ignore case, so BtcUsd matches, but a leading space makes a different key.
  EXPECT_FALSE(tracker.is_tracked(" btcusd"));  // keys are not trimmed
}

TEST_F(PositionTrackerTest, SecondOpenReplacesTheRecordWholeInItsPlace) {
  tracker.on_open("EURUSD", "SELL", 1.1, 1.05, 0, {"mt5_a", "nt8_9091"});
  tracker.on_open("XAUUSD", "buy");
  // The same key in another case replaces the record whole. sl falls from 1.1 to 0 and terminals
  // become only mt5_b, yet EURUSD keeps first place in the object.
  tracker.on_open("eurusd", "Buy", 0, 0, 1.08, {"mt5_b"});
  const Json all = tracker.get_all_positions();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.begin().key(), "EURUSD");
  const Json& eur = all["EURUSD"];
  EXPECT_EQ(eur["side"], "buy");
  EXPECT_EQ(eur["sl"], 0);
  EXPECT_EQ(eur["price"], 1.08);
  EXPECT_EQ(eur["terminals"], Json::array({"mt5_b"}));
  // Ticks 1 to 4 went to the first two opens, so this open's opened_at is tick 5, 14:00:05.25; the
  // earlier opening time is not kept.
  EXPECT_EQ(eur["opened_at"], "2026-03-02T14:00:05.250000");
  EXPECT_EQ(json_text::parse(file_text()), all);
}

TEST_F(PositionTrackerTest, ModifyChangesOnlyPositiveLevels) {
  tracker.on_open("BTCUSD", "buy", 95000.0, 100000.0, 96000.0);
  LogCapture log("korvane.position_tracker");
  // The arguments are symbol, sl and tp. The 0 leaves the stored sl at 95000 while the positive
  // 1.25 replaces tp; price is untouched.
  tracker.on_modify("btcusd", 0, 1.25);
  const auto position = tracker.get_position("BTCUSD");
  ASSERT_TRUE(position);
  EXPECT_EQ((*position)["sl"], 95000.0);
  EXPECT_EQ((*position)["tp"], 1.25);
  EXPECT_EQ((*position)["price"], 96000.0);
  // The open took ticks 1 and 2, so the modify's single reading is 14:00:03.25.
  EXPECT_EQ((*position)["last_modified"], "2026-03-02T14:00:03.250000");
  EXPECT_EQ(json_text::parse(file_text()), tracker.get_all_positions());
  // The log echoes the requested values, SL=0, not the stored 95000.
  EXPECT_EQ(log.messages(Level::info),
            std::vector<std::string>{"📝 Posição atualizada: BTCUSD SL=0 TP=1.25"});
}

TEST_F(PositionTrackerTest, UntrackedModifyAndCloseOnlyLog) {
  tracker.on_open("BTCUSD", "buy");
  tracker.flush();
  // Deleting the file shows that the untracked calls below save nothing: it is still absent after
  // flush.
  std::filesystem::remove(resources / "open_positions.json");
  LogCapture log("korvane.position_tracker");
  tracker.on_modify("ethusd", 10.0);
  tracker.on_close("ethusd");
  tracker.flush();
  EXPECT_FALSE(std::filesystem::exists(resources / "open_positions.json"));
  // An untracked MODIFY logs a warning, while an untracked CLOSE logs only at info level; both
  // name the upper-cased key.
  EXPECT_EQ(log.messages(Level::warning),
            std::vector<std::string>{"Posição 'ETHUSD' não encontrada no tracker para MODIFY "
                                     "(pode ter sido aberta antes do tracker)"});
  EXPECT_EQ(log.messages(Level::info),
            std::vector<std::string>{"Posição 'ETHUSD' não estava no tracker (CLOSE)"});

  tracker.on_close("btcusd");
  // Closing the last position saves an empty object and logs the removal.
  EXPECT_EQ(file_text(), "{}");
  EXPECT_EQ(log.messages(Level::info).back(), "🗑️ Posição removida: BTCUSD");
}

TEST_F(PositionTrackerTest, ClearAllRewritesAnEmptyObjectEvenWhenEmpty) {
  LogCapture log("korvane.position_tracker");
  // clear_all saves and logs even with nothing tracked, so the file exists afterwards holding {}.
  tracker.clear_all();
  EXPECT_EQ(file_text(), "{}");
  EXPECT_EQ(log.messages(Level::info),
            std::vector<std::string>{"🗑️ Todas as posições removidas do tracker."});
}

TEST_F(PositionTrackerTest, ClosingOneTerminalKeepsWhatTheOthersHold) {
  tracker.on_open("BTCUSD", "BUY", 0, 0, 0, {"A", "B"});
  tracker.on_open("ETHUSD", "SELL", 0, 0, 0, {"B"});
  tracker.on_open("XAUUSD", "BUY", 0, 0, 0, {"A"});
  // B is taken out of each terminals list. ETHUSD, whose only terminal was B, is dropped, and
  // XAUUSD, which never held B, is untouched.
  tracker.clear_terminal("B");
  const Json all = tracker.get_all_positions();
  EXPECT_EQ(all["BTCUSD"]["terminals"], Json::array({"A"}));
  EXPECT_FALSE(all.contains("ETHUSD"));
  EXPECT_EQ(all["XAUUSD"]["terminals"], Json::array({"A"}));
}

TEST_F(PositionTrackerTest, InitLoadsTheFileOrStartsEmpty) {
  const struct {
    const char* text;  // nullptr: no file
    std::size_t count;
    Level level;
    const char* line;  // "" for none
  } cases[] = {
      {nullptr, 0, Level::info, ""},
      {R"({"BTCUSD": {"side": "buy", "sl": 1.0}, "ES1!": {"side": "sell"}})", 2, Level::info,
       "📋 Posições carregadas do disco: 2 ativa(s)"},
      {"{not json", 0, Level::error, "Erro ao carregar open_positions.json: "},
      {"[1]", 0, Level::error, "Erro ao carregar open_positions.json: "},
  };
  for (const auto& c : cases) {
    // Each case builds a new tracker and calls init on it, after deleting the file left by the
    // previous case.
    std::filesystem::remove(resources / "open_positions.json");
    if (c.text) write_file(resources / "open_positions.json", c.text);
    LogCapture log("korvane.position_tracker");
    PositionTracker fresh(resources.path());
    fresh.init();
    EXPECT_EQ(fresh.get_all_positions().size(), c.count) << c.line;
    const auto lines = log.lines();
    // An empty expected line means no log at all, as for a missing file.
    if (*c.line == 0) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0].level, c.level);
    // rfind at position 0 checks only that the message starts with the expected text; whatever
    // follows the colon is not compared.
    EXPECT_EQ(lines[0].message.rfind(c.line, 0), 0u) << lines[0].message;
  }
}

// Entries that are not objects, or whose members have the wrong JSON kind, are skipped with one
// warning each giving the reason. Only the good entries count as loaded.
TEST_F(PositionTrackerTest, BadEntriesAreSkippedAndTheGoodOnesSurviveTheNextSave) {
  write_file(resources / "open_positions.json", R"({
  "BTCUSD": {"side": "buy", "sl": 95000.0, "terminals": ["T1"]},
  "BAD1": "buy",
  "ES1!": {"side": "sell", "price": 5000.25},
  "BAD2": {"side": "sell", "terminals": "T1"},
  "BAD3": {"side": "buy", "sl": "95000"}
})");
  LogCapture log("korvane.position_tracker");
  tracker.init();
  EXPECT_EQ(log.messages(Level::warning),
            (std::vector<std::string>{
                "Posição 'BAD1' ignorada em open_positions.json: it is not an object",
                "Posição 'BAD2' ignorada em open_positions.json: its member 'terminals' has the "
                "wrong kind",
                "Posição 'BAD3' ignorada em open_positions.json: its member 'sl' has the wrong "
                "kind"}));
  EXPECT_EQ(log.messages(Level::info),
            std::vector<std::string>{"📋 Posições carregadas do disco: 2 ativa(s)"});

  // The lower-case key still finds ES1!. Saving writes the whole map, so the skipped entries
  // vanish from disk while BTCUSD keeps its terminal.
  tracker.on_modify("es1!", 4990.0);
  const Json saved = json_text::parse(file_text());
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved["BTCUSD"]["terminals"], Json::array({"T1"}));
  EXPECT_EQ(saved["ES1!"]["sl"], 4990.0);
}

// The unreadable file is not kept: the first change writes a valid one over it.
TEST_F(PositionTrackerTest, BadFileIsReplacedAtTheFirstChange) {
  write_file(resources / "open_positions.json", "{not json");
  tracker.init();
  tracker.on_open("A", "buy");
  EXPECT_EQ(json_text::parse(file_text()).size(), 1u);
}

// No caller waits for the file: the writer brings it up to date by itself, a burst of changes
// ends as the last state, whole, and a change still pending when the tracker ends is written.
TEST_F(PositionTrackerTest, WriterFollowsTheChangesBehindTheCallers) {
  const auto path = resources / "open_positions.json";
  // Polls up to 1000 times at 10 ms intervals, about ten seconds, treating a read or parse failure
  // as not yet written, so the test never calls flush.
  auto file_holds = [&](std::size_t entries) {
    for (int i = 0; i < 1000; ++i) {
      try {
        if (json_text::parse(read_file(path)).size() == entries) return true;
      } catch (const std::exception&) {
        // not written yet
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // Only the final count of 200 is awaited, not each intermediate save.
  for (int i = 0; i < 200; ++i) tracker.on_open("S" + std::to_string(i), "buy");
  EXPECT_TRUE(file_holds(200));
  for (int i = 0; i < 150; ++i) tracker.on_close("S" + std::to_string(i));
  EXPECT_TRUE(file_holds(50));

  {
    // A second tracker on the same folder. Leaving the block destroys it, and its pending
    // clear_all must already be on disk, because the check below reads the file without flush or
    // polling.
    PositionTracker other(resources.path());
    other.init();
    other.clear_all();
  }
  EXPECT_EQ(read_file(path), "{}");
}

TEST_F(PositionTrackerTest, FailedSaveKeepsTheChangeInMemory) {
  // The folder does not exist, so the save fails. After flush, exactly one error has been logged
  // and the record is still held in memory.
  PositionTracker homeless(resources / "missing");
  LogCapture log("korvane.position_tracker");
  homeless.on_open("A", "buy");
  homeless.flush();
  EXPECT_TRUE(homeless.is_tracked("A"));
  const auto errors = log.messages(Level::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Erro ao salvar open_positions.json: ", 0), 0u) << errors[0];
}

}  // namespace
}  // namespace korvane
