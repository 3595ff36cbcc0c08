/*
 * Tests how AppSettings reads the configuration JSON, each member by its own kind.
 */
#include "model/app_settings.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(AppSettings, ReadsEachMemberByItsKindAndCredentialsOnlyAsPresence) {
  const AppSettings defaults = AppSettings::from_config(Json::object());
  EXPECT_FALSE(defaults.paused);
  EXPECT_EQ(defaults.poll_interval.value, 1.0);
  EXPECT_FALSE(defaults.poll_interval.present);
  EXPECT_EQ(defaults.pending_close_minutes.value, 60);
  EXPECT_FALSE(defaults.webhook_secret_set);

  // Each value here has an unusual kind: 1 reads as true, padded text reads as a number, and
  // credentials count only as set or not set.
  const AppSettings read = AppSettings::from_config(Json::parse(
      R"({"paused": 1, "poll_interval": " 2.5 ", "mt5_signal_gap_ms": true,
          "pending_close_minutes": null, "tradingview_path": 12,
          "webhook_secret": "s3cr3t", "tv_session_id": "",
          "tv_copy_accounts": ["A-1", 42, true, null, {"id": "x"}]})"));
  EXPECT_TRUE(read.paused);
  EXPECT_EQ(read.poll_interval.value, 2.5);
  EXPECT_FALSE(read.mt5_signal_gap_ms.holds_number);  // a truth value is no number
  EXPECT_TRUE(read.pending_close_minutes.holds_number);
  // holds_number is true for null, yet the default value stays.
  EXPECT_EQ(read.pending_close_minutes.value, 60);  // null keeps the default
  EXPECT_EQ(read.tradingview_path, "");             // only text names a program
  EXPECT_TRUE(read.webhook_secret_set);
  EXPECT_FALSE(read.tv_session_id_set);
  // Integers in the account list become their digits as text, while true, null and objects are
  // dropped.
  EXPECT_EQ(read.tv_copy_accounts, (std::vector<std::string>{"A-1", "42"}));
  EXPECT_TRUE(AppSettings::from_config(Json::parse(R"({"tv_copy_accounts": "A-1"})"))
                  .tv_copy_accounts.empty());  // one text is no list
}

}  // namespace
}  // namespace korvane
