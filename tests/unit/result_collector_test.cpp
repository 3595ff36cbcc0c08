/*
 * Runs one pass of ResultCollector over two pending trade results while another thread keeps
 * saving settings through the same ConfigStore. It then checks that both losses survive in the
 * stored accounts and in the recorded stream and events.
 */
#include "core/result_collector.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_signal_road.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using testing_support::FakeRecords;
using testing_support::FakeTerminals;
using testing_support::mt5_record;
using testing_support::TempDir;

TEST(ResultCollector, BooksLossesOnTheRightRecordAndKeepsThemUnderConcurrentSaves) {
  TempDir home;
  ConfigStore store(home.path());
  store.prepare();
  // The first result names no account and is booked under record A's login 5012345. The second
  // names 999, and its stale ts is replaced.
  std::vector<Json> pending = {Json{{"profit", -12.5}, {"action", "BUY"}, {"ticket", 42}},
                               Json{{"account_login", 999}, {"profit", -1.0}, {"ts", "old"}}};
  FakeTerminals terminals;
  terminals.mt5_list =
      Json::array({mt5_record("A", "connected", 5012345), mt5_record("B", "connected")});
  terminals.pending = pending;
  FakeRecords records;
  const auto& events = records.events;
  const auto& stream = records.stream;

  // A concurrent fan-out saving its own settings must not undo the booked losses.
  std::thread saver([&] {
    // Each update rewrites the stored document, and the booked losses must outlast all twenty
    // rewrites.
    for (int i = 0; i < 20; ++i)
      store.update([](Json& doc) { ConfigStore::settings_of(doc, SettingsRecord::terminal("X")); });
  });
  ResultCollector(store, terminals.mt5(), terminals, records).pass();
  saver.join();

  const Json cfg = store.load_config();
  // Losses are stored as positive amounts, so a profit of -12.5 books 12.5.
  EXPECT_EQ(cfg["accounts"]["5012345"]["daily_loss_today"], 12.5);
  EXPECT_EQ(cfg["accounts"]["999"]["daily_loss_today"], 1.0);
  ASSERT_EQ(stream.size(), 2u);
  EXPECT_EQ(stream[0].second.begin().key(), "terminal");
  EXPECT_EQ(std::prev(stream[0].second.end()).key(), "ts");
  EXPECT_NE(stream[1].second["ts"], "old");
  EXPECT_EQ(events[0].second["account"], "5012345");
  EXPECT_EQ(events[0].second["profit"], -12.5);
}

}  // namespace
}  // namespace korvane
