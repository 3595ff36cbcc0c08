/*
 * Tests the copies ledger, a JSON file of copied entries kept across restarts, through its load,
 * find and update calls. load takes a seed callback that runs only when no usable file exists, and
 * a second ledger on the same path stands for a restart. find matches the bare symbol without case
 * or exchange prefix, and an empty account still finds an entry stored under one. update edits the
 * entries and persists them, dropping any entry whose terminal list became empty.
 */
#include "persistence/copies_ledger.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using testing_support::LogCapture;
using testing_support::TempDir;

// Builds a minimal entry with a fixed source and side, so only the symbol, the account and the
// terminals that hold it vary between tests.
CopyEntry copy_of(const std::string& symbol, const std::string& account,
                  std::vector<std::string> terminals) {
  CopyEntry entry;
  entry.symbol = symbol;
  entry.account = account;
  entry.source = "tv_paper";
  entry.side = "BUY";
  entry.terminals = std::move(terminals);
  return entry;
}

TEST(CopiesLedger, SeedsOnceFindsAcrossSourcesAndSurvivesARestart) {
  TempDir home;
  const auto file = home.path() / "copies.json";
  CopiesLedger ledger(file);
  int seeded = 0;
  // The seed counts its calls, so the test can show it runs for a fresh file and not again once
  // the ledger has written one.
  ledger.load([&] {
    ++seeded;
    return CopiesLedger::Entries{copy_of("FX:EURUSD", "77", {"T1", "T2"})};
  });
  EXPECT_EQ(seeded, 1);
  // The capture knows no account and strips the exchange: it finds the poller's copy.
  ASSERT_TRUE(ledger.find("eurusd", ""));
  // key() joins the bare symbol and the account with '@': FX:EURUSD under account 77 gives
  // EURUSD@77.
  EXPECT_EQ(ledger.find("EURUSD", "77")->key(), "EURUSD@77");
  EXPECT_FALSE(ledger.find("EURUSD", "78"));

  // An order that was leaving when the process ended counts as copied, marked unconfirmed.
  ledger.update([](CopiesLedger::Entries& all) {
    CopyEntry leaving = copy_of("BTCUSD", "", {"T1"});
    leaving.state = CopyEntry::State::leaving;
    all.push_back(leaving);
  });
  // A new ledger over the same path reads what the update above persisted, as a process started
  // afresh would.
  CopiesLedger restarted(file);
  LogCapture log("korvane.copies");
  restarted.load([&] {
    ++seeded;
    return CopiesLedger::Entries{};
  });
  EXPECT_EQ(seeded, 1) << "a ledger file is never seeded again";
  const auto btc = restarted.find("BTCUSD", "");
  ASSERT_TRUE(btc);
  // On load a leaving entry becomes copied with unconfirmed set, and one log line says so.
  EXPECT_EQ(btc->state, CopyEntry::State::copied);
  EXPECT_TRUE(btc->unconfirmed);
  EXPECT_EQ(log.count("was leaving when Korvane stopped"), 1);

  // An entry that owes nothing any more leaves the ledger.
  restarted.update([](CopiesLedger::Entries& all) { all[0].terminals.clear(); });
  EXPECT_FALSE(restarted.find("EURUSD", "77"));
  // Only the BTCUSD entry is left, since the EURUSD entry lost its last terminal.
  EXPECT_EQ(restarted.entries().size(), 1u);
}

TEST(CopiesLedger, AnUnreadableFileIsSetAsideAndTheSeedIsUsed) {
  TempDir home;
  const auto file = home.path() / "copies.json";
  // Content that is not JSON makes load log that it could not be read, use the seed instead and
  // write it out, so the file afterwards parses with one copy.
  testing_support::write_file(file, "{nope");
  CopiesLedger ledger(file);
  LogCapture log("korvane.copies");
  ledger.load([] { return CopiesLedger::Entries{copy_of("ES", "", {"T1"})}; });
  EXPECT_EQ(log.count("could not be read"), 1);
  EXPECT_TRUE(ledger.find("ES", ""));
  EXPECT_EQ(json_text::parse(testing_support::read_file(file))["copies"].size(), 1u);
}

}  // namespace
}  // namespace korvane
