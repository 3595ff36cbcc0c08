/*
 * Checks execute_close_all against fake terminal connectors and a fake position store. It sends a
 * CLOSE order to each connected MT5 terminal and each NT8 connection, and reports offline
 * terminals as skipped. With no terminal named it clears all stored positions; with one named it
 * forgets only that terminal's.
 */
#include "core/close_all.hpp"

#include <gtest/gtest.h>

#include "support/fake_signal_road.hpp"

namespace korvane {
namespace {

using testing_support::FakeRecords;
using testing_support::FakeTerminals;
using testing_support::mt5_record;
using testing_support::nt8_record;

TEST(CloseAll, ReachesEveryTerminalAndClearsPositions) {
  FakeTerminals terminals;
  terminals.mt5_list = Json::array({mt5_record("A", "connected"), mt5_record("B", "offline")});
  terminals.nt8_list = Json::array({nt8_record(9091)});
  FakeRecords records;
  bool& cleared = records.cleared;
  // nullopt means every terminal. An NT8 entry is reported as nt8_ followed by host and port,
  // while its order goes to host:port.
  const Json results = execute_close_all(terminals.connectors(), records, std::nullopt);
  EXPECT_EQ(results, Json::parse(R"([{"terminal": "A", "status": "closed"},
      {"terminal": "B", "status": "skipped", "reason": "offline"},
      {"terminal": "nt8_127.0.0.1_9091", "status": "closed"}])"));
  // Two sends only, because offline terminal B receives none.
  ASSERT_EQ(terminals.sent.size(), 2u);
  EXPECT_EQ(terminals.sent[0].first, "A");
  EXPECT_EQ(
      json_text::line(terminals.sent[0].second),
      R"({"action": "CLOSE", "symbol": "", "lot": 0, "sl": 0, "tp": 0, "sl_dist": 0.0, "tp_dist": 0.0})");
  EXPECT_EQ(terminals.sent[1].first, "127.0.0.1:9091");
  EXPECT_TRUE(cleared);
}

TEST(CloseAll, OneTerminalForgetsOnlyItsOwnPositions) {
  FakeTerminals terminals;
  terminals.mt5_list = Json::array({mt5_record("A", "connected"), mt5_record("B", "connected")});
  FakeRecords records;
  // An unknown id closes nothing and yields an empty array. Naming B then closes only B and
  // records only B as closed.
  EXPECT_EQ(execute_close_all(terminals.connectors(), records, std::string("nobody")),
            Json::array());
  EXPECT_EQ(execute_close_all(terminals.connectors(), records, std::string("B")),
            Json::parse(R"([{"terminal": "B", "status": "closed"}])"));
  EXPECT_FALSE(records.cleared);
  EXPECT_EQ(records.closed_terminals, std::vector<std::string>{"B"});
}

}  // namespace
}  // namespace korvane
