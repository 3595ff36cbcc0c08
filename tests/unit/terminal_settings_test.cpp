/*
 * Checks that TerminalSettings reads a stored terminal record leniently and writes back only
 * fields that changed, leaving the rest of the text as it was. Also checks that the default record
 * and the load-time backfill keep their member order and their integer or decimal number kinds.
 */
#include "model/terminal_settings.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(TerminalSettings, ReadsWhatTheDashboardStoredAndWritesBackOnlyWhatChanged) {
  // Values as a hand edit or an unchecked dashboard save leaves them.
  Json record = Json::parse(R"({"enabled": 0, "lot_value": " 0.5 ", "max_daily_loss": "abc",
      "multiplier": 2, "lot_mode": 7, "adaptive_loss_threshold": 3, "note": "kept"})");
  const std::string before = json_text::file_text(record);

  // 0 reads as false, ' 0.5 ' as 0.5 and the number 7 as the text '7'. 'abc' leaves max_daily_loss
  // without a number while it still knows its key, and absent members read as not present.
  TerminalSettings settings = TerminalSettings::from_record(record);
  EXPECT_FALSE(settings.enabled);
  EXPECT_EQ(settings.lot_value.value, 0.5);
  EXPECT_FALSE(settings.max_daily_loss.holds_number);
  EXPECT_STREQ(settings.max_daily_loss.key, "max_daily_loss");
  EXPECT_EQ(settings.lot_mode, "7");
  EXPECT_FALSE(settings.daily_loss_today.present);
  EXPECT_EQ(settings.symbol_map_file, "default.csv");

  // Unchanged settings leave the record's text as it was, numeric texts and kinds included.
  settings.write_changes_to(record);
  EXPECT_EQ(json_text::file_text(record), before);

  // A change is written in its field's kind; an absent member stays absent unless it changed.
  settings.adaptive_loss_threshold.value = 5;
  settings.daily_loss_today.value = 12.5;
  settings.write_changes_to(record);
  EXPECT_EQ(json_text::line(record["adaptive_loss_threshold"]), "5");
  EXPECT_EQ(json_text::line(record["daily_loss_today"]), "12.5");
  EXPECT_EQ(record["lot_value"], " 0.5 ");
  EXPECT_FALSE(record.contains("daily_loss_date"));
}

TEST(TerminalSettings, DefaultRecordKeepsItsOrderAndNumberKinds) {
  EXPECT_EQ(json_text::line(default_settings_record()),
            R"({"enabled": true, "lot_mode": "fixed", "lot_value": 0.1, "multiplier": 1.0, )"
            R"("max_daily_loss": 0.0, "daily_loss_today": 0.0, "daily_loss_date": "", )"
            R"("risk_mode": "fixed", "adaptive_base_lot": 0.05, "adaptive_loss_threshold": 3, )"
            R"("adaptive_multiplier": 2.0, "prop_max_total_loss": 0.0, )"
            R"("prop_initial_balance": 0.0, "prop_adaptive_throttle_pct": 80.0, )"
            R"("prop_approval_mode": false, "prop_target_profit": 0.0})");
  Json stored = Json::parse(R"({"enabled": false, "risk_mode": "adaptive"})");
  // Only the three adaptive members and three of the prop members are appended, after the stored
  // ones. Other defaults such as lot_mode or prop_approval_mode stay absent.
  backfill_on_load(stored);
  EXPECT_EQ(json_text::line(stored),
            R"({"enabled": false, "risk_mode": "adaptive", "adaptive_base_lot": 0.05, )"
            R"("adaptive_loss_threshold": 3, "adaptive_multiplier": 2.0, )"
            R"("prop_max_total_loss": 0.0, "prop_initial_balance": 0.0, )"
            R"("prop_target_profit": 0.0})");
}

}  // namespace
}  // namespace korvane
