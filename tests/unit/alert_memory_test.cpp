/*
 * Tests the memory of dispatched alerts that tells repeats apart, using a settable clock and a
 * file in a temporary folder.
 */
#include "core/alert_memory.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::write_file;

class AlertMemoryTest : public ::testing::Test {
 protected:
  AlertMemory memory() {
    // Each call builds a fresh AlertMemory on the same file, as after a restart, sharing the
    // fixture's clock.
    return AlertMemory(dir / "seen_alerts.json", [this] { return now; });
  }

  TempDir dir;
  clock::TimePoint now = clock::from_local(2026, 3, 2, 14, 0, 0);
  const Json alert = Json::parse(R"({"id": "EURUSD-1740", "action": "buy", "lot": 1})");
};

TEST_F(AlertMemoryTest, AnAlertIsARepeatOnlyOnceDispatchedAndForADay) {
  AlertMemory seen = memory();
  {
    auto first = seen.claim(alert);
    ASSERT_FALSE(first.duplicate());
    // An identical alert while the first is still under way is a repeat too.
    EXPECT_TRUE(seen.claim(alert).duplicate());
  }  // ended before any order left: a resend is taken
  auto resend = seen.claim(alert);
  ASSERT_FALSE(resend.duplicate());
  resend.dispatched();

  now += std::chrono::hours(23);
  // The same alert with its keys in another order is still a repeat, so alerts are compared by
  // their content rather than their text.
  const auto repeat =
      seen.claim(Json::parse(R"({"lot": 1, "action": "buy", "id": "EURUSD-1740"})"));
  EXPECT_TRUE(repeat.duplicate());
  EXPECT_EQ(repeat.first_dispatched_at(), "2026-03-02T14:00:00");
  EXPECT_FALSE(
      seen.claim(Json::parse(R"({"id": "EURUSD-1740", "action": "sell", "lot": 1})")).duplicate());

  // Exactly 24 hours after the dispatch the alert is new again, and the expired entry no longer
  // counts in size().
  now += std::chrono::hours(1);
  EXPECT_FALSE(seen.claim(alert).duplicate());
  EXPECT_EQ(seen.size(), 0u);
}

TEST_F(AlertMemoryTest, AlertsWithoutATextIdAreNeverRemembered) {
  AlertMemory seen = memory();
  // A missing id, an empty id and a numeric id each leave the alert unremembered, even after
  // dispatched().
  for (const char* text : {R"({"action": "buy"})", R"({"id": "", "action": "buy"})",
                           R"({"id": 7, "action": "buy"})"}) {
    auto claim = seen.claim(Json::parse(text));
    claim.dispatched();
    EXPECT_FALSE(seen.claim(Json::parse(text)).duplicate()) << text;
  }
  EXPECT_EQ(seen.size(), 0u);
}

TEST_F(AlertMemoryTest, TheMemorySurvivesARestartAndAnUnreadableFileStartsEmpty) {
  memory().claim(alert).dispatched();
  EXPECT_TRUE(memory().claim(alert).duplicate());

  write_file(dir / "seen_alerts.json", "{not json");
  LogCapture log("korvane.server");
  // An unreadable file starts an empty memory and logs a single warning instead of failing.
  EXPECT_FALSE(memory().claim(alert).duplicate());
  EXPECT_EQ(log.count(logging::Level::warning), 1);
}

}  // namespace
}  // namespace korvane
