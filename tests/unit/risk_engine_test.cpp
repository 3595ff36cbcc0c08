/*
 * Tests the risk engine's lot sizing and daily-loss bookkeeping through TerminalSettings, which
 * reads a stored settings record and writes its changes back. A table of cases sets a few members
 * of the default record and passes optional account figures and a stop distance. Each case expects
 * either a lot or a block, along with a given log line. Other tests trace the inferred starting
 * balance, the rollover of the loss counter, final lot rounding and how booked results change the
 * counter.
 */
#include "sizing/risk_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "model/daily_loss.hpp"
#include "persistence/config_store.hpp"
#include "support/log_capture.hpp"

namespace korvane {
namespace {

using logging::Level;
using testing_support::LogCapture;

// The day every sizing call runs on. Stored records carry this date, so no reset happens unless a
// case changes it.
constexpr const char* kToday = "2026-03-02";

// A stored default record dated today, with `changes` applied (null removes a member).
Json record_with(const Json& changes) {
  // A null change erases the member, so a case can test a setting that is missing rather than
  // zero, as the lot_value null cases do.
  Json cfg = default_settings_record();
  cfg["daily_loss_date"] = kToday;
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      cfg.erase(key);
    } else {
      cfg[key] = value;
    }
  }
  return cfg;
}

// Sizes with the settings `record` holds, then stores what the sizer changed, as the fan-out
// does.
std::optional<double> size(Json& record, const Json* figures, std::optional<double> sl_distance,
                           const std::string& today) {
  // The record is written back even when the lot is blocked, which is how a reset made during a
  // blocked call reaches it.
  TerminalSettings settings = TerminalSettings::from_record(record);
  const auto lot = risk_engine::calculate_lot(settings, figures, sl_distance, today);
  settings.write_changes_to(record);
  return lot;
}

// Books one trade result the same way: read the settings, record the result, write the changes
// back.
void book(Json& record, double profit, const std::string& today) {
  TerminalSettings settings = TerminalSettings::from_record(record);
  record_trade_result(settings, profit, today);
  settings.write_changes_to(record);
}

// One row of the table. A case passes when the lot matches and, if log_line is set, that exact
// message appears among the captured lines.
struct LotCase {
  const char* name;
  Json settings;  // changes to the default record
  Json figures;   // account_info; null: absent
  std::optional<double> sl_distance;
  std::optional<double> lot;  // nullopt: blocked
  std::string log_line;       // a WARNING (blocked) or ERROR/INFO line that must appear
};

// Null figures reach the sizer as a null pointer, not an empty object. For risk_percent the two
// give different log lines.
const Json kNone = nullptr;

// Forex risks 1% of 10000, which is 100. The stop of 0.005 / 0.00001 is 500 ticks at 1 each, so
// one lot risks 500 and the answer is 100 / 500 = 0.2. Futures risks 0.5% of 25000, which is 125,
// over 12.5 / 0.25 = 50 ticks at 5 each, so 125 / 250 = 0.5. Daily limits block at equality: a
// reported PnL of -500 against 500 blocks, while -499.99 passes.
std::vector<LotCase> lot_cases() {
  // This account_server value makes a missing lot_value default to 1.0 lot; another server gets
  // 0.1.
  const Json nt8 = {{"account_server", "NinjaTrader"}, {"daily_pnl_today", 0.0}};
  return {
      // Daily loss limit: the reported result when there is one, else the counter.
      {"true_limit_equality_blocks",
       {{"max_daily_loss", 500}},
       {{"daily_pnl_today", -500.0}},
       {},
       std::nullopt,
       "🔴 TRUE DAILY LOSS LIMIT REACHED (PnL: -500.00 / Limit: -500.00). Signal BLOCKED."},
      {"true_limit_just_below",
       {{"max_daily_loss", 500}},
       {{"daily_pnl_today", -499.99}},
       {},
       0.1,
       ""},
      {"reported_profit_ignores_counter",
       {{"max_daily_loss", 500}, {"daily_loss_today", 900.0}},
       {{"daily_pnl_today", 800.0}},
       {},
       0.1,
       ""},
      {"synthetic_equality_blocks",
       {{"max_daily_loss", 500}, {"daily_loss_today", 500.0}},
       kNone,
       {},
       std::nullopt,
       "🔴 SYNTHETIC DAILY LOSS LIMIT REACHED (Loss: 500.00 / Limit: 500.00). Signal BLOCKED."},
      {"synthetic_with_figures_lacking_pnl",
       {{"max_daily_loss", 500}, {"daily_loss_today", 600.0}},
       {{"balance", 1000}},
       {},
       std::nullopt,
       "🔴 SYNTHETIC DAILY LOSS LIMIT REACHED (Loss: 600.00 / Limit: 500.00)."
       " Signal BLOCKED."},
      {"no_daily_limit",
       {{"max_daily_loss", 0.0}, {"daily_loss_today", 900.0}},
       kNone,
       {},
       0.1,
       ""},
      // Prop rules.
      {"drawdown_equality_blocks",
       {{"prop_max_total_loss", 1000.0}},
       {{"equity", 9000.0}},
       {},
       std::nullopt,
       "🔴 PROP FIRM MAX LOSS REACHED! (Drawdown: 1000.00 / Limit: 1000.00). Signal BLOCKED."},
      {"drawdown_just_below",
       {{"prop_max_total_loss", 1000.0}},
       {{"equity", 9000.01}},
       {},
       0.1,
       ""},
      {"target_reached",
       {{"prop_max_total_loss", 1000.0},
        {"prop_initial_balance", 10000.0},
        {"prop_target_profit", 800.0}},
       {{"equity", 10800.0}},
       {},
       std::nullopt,
       "🟢 TARGET PROFIT REACHED! (Equity: 10800.00 / Target: 10800.00). Prop Firm Goal Hit! "
       "Signal BLOCKED to protect gain."},
      {"target_needs_max_loss",
       {{"prop_initial_balance", 10000.0}, {"prop_target_profit", 800.0}},
       {{"equity", 10800.0}},
       {},
       0.1,
       ""},
      {"no_equity_with_balance_set",
       {{"prop_max_total_loss", 2500.0}, {"prop_initial_balance", 50000.0}},
       {{"daily_pnl_today", 0.0}},
       {},
       std::nullopt,
       "🔴 PROP FIRM MAX LOSS REACHED! (Drawdown: 50000.00 / Limit: 2500.00). Signal BLOCKED."},
      {"no_equity_nothing_inferred",
       {{"prop_max_total_loss", 2500.0}},
       {{"daily_pnl_today", 0.0}},
       {},
       0.1,
       ""},
      {"prop_rules_need_figures",
       {{"prop_max_total_loss", 2500.0}, {"prop_initial_balance", 5e4}},
       Json::object(),
       {},
       0.1,
       ""},
      // Lot by mode.
      {"adaptive_wins_over_risk_percent",
       {{"risk_mode", "adaptive"}, {"lot_mode", "risk_percent"}},
       kNone,
       {},
       0.05,
       "Adaptive Risk Normal/Suppressed: 0 series losses. Using base lot = 0.05"},
      {"adaptive_heavy_lot",
       {{"risk_mode", "adaptive"}, {"multiplier", 1.5}},
       {{"consecutive_losses", 3}},
       {},
       0.15,
       "Adaptive Risk Triggered: 3 series losses! Using heavy lot = 0.10"},
      {"fixed_missing_value_nt8", {{"lot_value", nullptr}}, nt8, {}, 1.0, ""},
      {"fixed_missing_value_mt5",
       {{"lot_value", nullptr}},
       {{"account_server", "Broker-Live"}},
       {},
       0.1,
       ""},
      {"multiplier_zero_counts_as_0_01",
       {{"lot_value", 5.0}, {"multiplier", 0.0}},
       kNone,
       {},
       0.05,
       ""},
      {"multiplier_negative", {{"lot_value", 5.0}, {"multiplier", -2.0}}, kNone, {}, 0.05, ""},
      {"risk_percent_forex",
       {{"lot_mode", "risk_percent"}, {"lot_value", 1.0}},
       {{"balance", 10000.0}, {"tick_size", 0.00001}, {"tick_value", 1.0}},
       0.0050,
       0.2,
       "Calculated final lot=0.20 (risk_mode=fixed)"},
      {"risk_percent_futures",
       {{"lot_mode", "risk_percent"}, {"lot_value", 0.5}},
       {{"balance", 25000.0}, {"tick_size", 0.25}, {"tick_value", 5.0}},
       12.5,
       0.5,
       ""},
      {"risk_percent_without_distance",
       {{"lot_mode", "risk_percent"}},
       {{"balance", 1e4}},
       {},
       0.01,
       "Risk % mode requires account_info and sl_distance > 0. Returning 0.01 lot."},
      {"risk_percent_zero_distance",
       {{"lot_mode", "risk_percent"}},
       {{"balance", 1e4}},
       0.0,
       0.01,
       "Risk % mode requires account_info and sl_distance > 0. Returning 0.01 lot."},
      {"risk_percent_negative_distance",
       {{"lot_mode", "risk_percent"}},
       {{"balance", 1e4}},
       -1.0,
       0.01,
       "Risk % mode requires account_info and sl_distance > 0. Returning 0.01 lot."},
      {"risk_percent_without_figures",
       {{"lot_mode", "risk_percent"}},
       kNone,
       1.0,
       0.01,
       "Risk % mode requires account_info and sl_distance > 0. Returning 0.01 lot."},
      {"risk_percent_empty_figures",
       {{"lot_mode", "risk_percent"}},
       Json::object(),
       1.0,
       0.01,
       "Invalid account_info values. Falling back to 0.01 lot."},
      {"unknown_lot_mode",
       {{"lot_mode", "martingale"}},
       kNone,
       {},
       0.01,
       "Unknown lot_mode 'martingale'. Falling back to 0.01 lot."},
      {"rounding_exact_half_to_even",
       {{"lot_value", 0.125}},
       kNone,
       {},
       0.12,
       "Calculated final lot=0.12 (risk_mode=fixed)"},
      {"clamped_to_100", {{"lot_value", 250.0}}, kNone, {}, 100.0, ""},
      // Settings the dashboard stored without checking.
      {"numeric_text_limit",
       {{"max_daily_loss", "500"}},
       {{"daily_pnl_today", -500.0}},
       {},
       std::nullopt,
       "🔴 TRUE DAILY LOSS LIMIT REACHED (PnL: -500.00 / Limit: -500.00). Signal BLOCKED."},
      {"limit_without_number_blocks",
       {{"max_daily_loss", "abc"}},
       kNone,
       {},
       std::nullopt,
       "Risk limit 'max_daily_loss' holds no number. Signal BLOCKED until it is corrected."},
      {"empty_target_blocks",
       {{"prop_target_profit", ""}},
       kNone,
       {},
       std::nullopt,
       "Risk limit 'prop_target_profit' holds no number. Signal BLOCKED until it is corrected."},
      {"infinite_total_loss_blocks",
       {{"prop_max_total_loss", "inf"}},
       kNone,
       {},
       std::nullopt,
       "Risk limit 'prop_max_total_loss' holds no number. Signal BLOCKED until it is corrected."},
      {"other_setting_takes_default",
       {{"lot_value", "x"}},
       kNone,
       {},
       0.1,
       "Setting 'lot_value' holds no number; using 0.1."},
      {"numeric_text_multiplier", {{"multiplier", " 2 "}}, kNone, {}, 0.2, ""},
  };
}

class LotCases : public ::testing::TestWithParam<LotCase> {};

TEST_P(LotCases, AnswersAndLogs) {
  const LotCase& c = GetParam();
  LogCapture log("korvane.risk_engine");
  Json cfg = record_with(c.settings);
  // A null figures field becomes a null pointer, not a pointer to a null Json.
  const Json* figures = c.figures.is_null() ? nullptr : &c.figures;
  const auto lot = size(cfg, figures, c.sl_distance, kToday);
  // Lots compare exactly. The heavy lot 0.10 times multiplier 1.5 must give 0.15, and a multiplier
  // of zero or below counts as 0.01, so a lot_value of 5 gives 0.05.
  EXPECT_EQ(lot, c.lot);
  if (!c.log_line.empty()) {
    std::vector<std::string> all;
    for (const auto& line : log.lines()) all.push_back(line.message);
    EXPECT_NE(std::find(all.begin(), all.end(), c.log_line), all.end())
        << "missing log line: " << c.log_line;
  }
  // A block logs exactly one warning, so no other warning may join the block line.
  if (!lot) {
    EXPECT_EQ(log.messages(Level::warning).size(), 1u);
  }
}

// Each instance is named after its case, so case names must be unique valid test names.
INSTANTIATE_TEST_SUITE_P(RiskEngine, LotCases, ::testing::ValuesIn(lot_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

// The stored initial balance stays 0, so each call infers one from equity. A max loss of 1 and a
// target of 0.01 make every call block, and the logged figure reveals the inferred balance. Equity
// 12000 shows Target 10000.01, so the balance is 10000; 12000.01 shows Drawdown 12999.99, so
// 25000. Equity 280000 still gives 250000, 280000.01 gives 290000, and 300000.50 gives 310000.
TEST(RiskEngine, InfersInitialBalanceFromEquityWithInclusiveBounds) {
  // A tiny limit and target make every call block with a line that shows the inferred balance.
  const struct {
    double equity;
    const char* line;
  } cases[] = {
      {12000.0, "Target: 10000.01"},    {12000.01, "Drawdown: 12999.99"},
      {280000.0, "Target: 250000.01"},  {280000.01, "Drawdown: 9999.99"},
      {300000.50, "Drawdown: 9999.50"},
  };
  for (const auto& c : cases) {
    LogCapture log("korvane.risk_engine");
    Json cfg = record_with({{"prop_max_total_loss", 1.0}, {"prop_target_profit", 0.01}});
    const Json figures = {{"equity", c.equity}};
    EXPECT_EQ(size(cfg, &figures, {}, kToday), std::nullopt) << c.equity;
    const auto warnings = log.messages(Level::warning);
    ASSERT_EQ(warnings.size(), 1u) << c.equity;
    EXPECT_NE(warnings[0].find(c.line), std::string::npos) << warnings[0];
    // The inferred balance is never stored.
    EXPECT_EQ(cfg["prop_initial_balance"], Json(0.0));
  }
}

// A counter of 900 from the day before would exceed the 500 limit. The rollover zeroes it first,
// so the default lot 0.1 comes back. The zero limit checks that the reset happens with no limit
// set too.
TEST(RiskEngine, DateChangeResetsCounterBeforeTheSyntheticCheck) {
  for (const double limit : {500.0, 0.0}) {
    Json cfg = record_with({{"max_daily_loss", limit},
                            {"daily_loss_today", 900.0},
                            {"daily_loss_date", "2026-03-01"}});
    EXPECT_EQ(size(cfg, nullptr, {}, kToday), 0.1);
    EXPECT_EQ(cfg["daily_loss_today"], Json(0.0));
    EXPECT_EQ(cfg["daily_loss_date"], Json(kToday));
  }
}

// The "none" limit blocks, yet the empty date still counts as a new day, and the new date is
// stored because size writes back after a block.
TEST(RiskEngine, BlockedCallStillStoresTheReset) {
  Json cfg = record_with({{"max_daily_loss", "none"}, {"daily_loss_date", ""}});
  EXPECT_EQ(size(cfg, nullptr, {}, kToday), std::nullopt);
  EXPECT_EQ(cfg["daily_loss_date"], Json(kToday));
}

// The same date leaves 120.5 alone. A new date stores 0.0 as a floating-point number, not the
// integer 0, together with the new date.
TEST(RiskEngine, DailyResetOnlyOnANewDayAndAsAReal) {
  Json record = default_settings_record();
  record["daily_loss_today"] = 120.5;
  record["daily_loss_date"] = "2026-03-01";
  TerminalSettings settings = TerminalSettings::from_record(record);
  reset_daily_loss_if_needed(settings, "2026-03-01");
  settings.write_changes_to(record);
  EXPECT_EQ(record["daily_loss_today"], 120.5);
  reset_daily_loss_if_needed(settings, "2026-03-02");
  settings.write_changes_to(record);
  EXPECT_TRUE(record["daily_loss_today"].is_number_float());
  EXPECT_EQ(record["daily_loss_today"], 0.0);
  EXPECT_EQ(record["daily_loss_date"], "2026-03-02");
}

TEST(RiskEngine, FinalLotRoundsTheExactValueHalvesToEven) {
  const struct {
    double in, out;
  } cases[] = {{0.125, 0.12},
               {0.375, 0.38},
               {0.015, 0.01},
               {0.004, 0.01},
               {250.0, 100.0},
               {0.005, 0.01},
               {1.005, 1.0},
               {2.675, 2.67},
               {0.0, 0.01},
               {-3.0, 0.01},
               {99.999, 100.0},
               {std::numeric_limits<double>::infinity(), 100.0},
               {std::numeric_limits<double>::quiet_NaN(), 0.01}};
  for (const auto& c : cases) EXPECT_EQ(risk_engine::final_lot(c.in), c.out) << c.in;
}

// Profits leave the counter alone and log nothing. Each loss adds its size, so two losses of 30
// take 10 to 70. A loss on a later day resets the counter to 0 before adding 5.
TEST(RiskEngine, RecordsLossesOnlyAndResetsOnANewDay) {
  LogCapture log("korvane.risk_engine");
  Json cfg = record_with({{"max_daily_loss", 500.0}, {"daily_loss_today", 10.0}});
  book(cfg, 50.0, kToday);
  EXPECT_EQ(cfg["daily_loss_today"], Json(10.0));
  EXPECT_TRUE(log.lines().empty());

  book(cfg, -30.0, kToday);
  book(cfg, -30.0, kToday);
  EXPECT_EQ(cfg["daily_loss_today"], Json(70.0));
  EXPECT_EQ(log.messages(Level::info).back(), "Recorded loss -30.00 — daily total: 70.00 / 500.00");

  book(cfg, -5.0, "2026-03-03");
  EXPECT_EQ(cfg["daily_loss_today"], Json(5.0));
  EXPECT_EQ(cfg["daily_loss_date"], Json("2026-03-03"));
}

}  // namespace
}  // namespace korvane
