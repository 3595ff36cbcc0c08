#include <gtest/gtest.h>

#include "sizing/risk_engine.hpp"

namespace korvane {
namespace {

TEST(LotCap, AnEntryAboveTheCeilingGoesOutAtTheCeiling) {
  const struct {
    Json max_lot;  // null: the record lacks it
    double lot;
    double sent;
    bool capped;
  } cases[] = {
      {Json(), 50.0, 50.0, false},
      {2.0, 50.0, 2.0, true},
      {2.0, 2.0, 2.0, false},
      {2.0, 1.99, 1.99, false},
      {"0.5", 1.0, 0.5, true},
      {0.0, 7.0, 7.0, false},
      {-1.0, 7.0, 7.0, false},
      {"", 7.0, 7.0, false},
      {"abc", 7.0, 7.0, false},
      {1.5, 1e9, 1.5, true},
      // Without a max_lot of its own a terminal's ceiling is 100 lots; its own may be larger.
      {Json(), 400.0, 100.0, true},
      {"abc", 100.5, 100.0, true},
      {0.0, 100.0, 100.0, false},
      {500.0, 400.0, 400.0, false},
      {500.0, 501.0, 500.0, true},
  };
  for (const auto& c : cases) {
    Json record = Json::object();
    if (!c.max_lot.is_null()) record["max_lot"] = c.max_lot;
    const auto settings = TerminalSettings::from_record(record);
    const auto result = risk_engine::capped_lot(c.lot, settings);
    EXPECT_EQ(result.lot, c.sent) << c.max_lot.dump() << " " << c.lot;
    EXPECT_EQ(result.capped, c.capped) << c.max_lot.dump() << " " << c.lot;
  }
}

TEST(LotCap, RecordsGainNoCeilingByThemselves) {
  EXPECT_FALSE(default_settings_record().contains("max_lot"));
  Json record = Json::object();
  backfill_on_load(record);
  EXPECT_FALSE(record.contains("max_lot"));
  EXPECT_FALSE(risk_engine::lot_cap(TerminalSettings::from_record(record)));

  // A ceiling set from the dashboard is kept through a settings write.
  Json stored = {{"max_lot", 3}};
  auto settings = TerminalSettings::from_record(stored);
  settings.lot_value.value = 0.2;
  settings.write_changes_to(stored);
  EXPECT_EQ(stored["max_lot"], 3);
  EXPECT_EQ(risk_engine::lot_cap(settings), 3.0);
}

}  // namespace
}  // namespace korvane
