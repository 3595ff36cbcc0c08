#include "core/order_plan.hpp"

#include <gtest/gtest.h>

#include "support/fake_signal_road.hpp"

namespace korvane {
namespace {

using testing_support::edit_settings;
using testing_support::FakePrices;
using testing_support::FakeSizing;
using testing_support::mt5_record;

enum class TerminalState { ready, disabled, offline, limit_reached, paused, capped };

struct PlanCase {
  OrderSource source;
  const char* action;
  TerminalState state;
  std::optional<double> lot;  // the request's own lot
  const char* expected;       // the lot sent ("0.1", "0" ...) or the reason
};

std::string outcome(const PlannedOrder& order) {
  if (!order.sends()) return order.reason ? skip_text(*order.reason) : "";
  return json_text::line(order.lot);
}

// Source × action × terminal state → lot or reason: the one place each terminal's part of an
// order is decided.
TEST(OrderPlan, SourceActionAndTerminalStateGiveTheLotOrTheReason) {
  using S = OrderSource;
  using T = TerminalState;
  const PlanCase cases[] = {
      {S::webhook, "BUY", T::ready, std::nullopt, "0.1"},
      {S::webhook, "BUY", T::ready, 2.5, "2.5"},
      {S::webhook, "BUY", T::disabled, std::nullopt, "disabled"},
      {S::webhook, "CLOSE", T::offline, std::nullopt, "offline"},
      {S::webhook, "BUY", T::limit_reached, std::nullopt, "daily_loss_limit"},
      {S::webhook, "BUY", T::limit_reached, 0.5, "0.5"},  // the alert's own lot stands
      {S::webhook, "CLOSE", T::limit_reached, std::nullopt, "0"},
      {S::webhook, "MODIFY", T::limit_reached, std::nullopt, "0"},
      {S::webhook, "SELL", T::paused, std::nullopt, "paused"},
      {S::webhook, "CLOSE", T::paused, std::nullopt, "0.1"},
      {S::capture, "BUY", T::ready, std::nullopt, "0.1"},
      {S::capture, "CLOSE", T::ready, std::nullopt, "0"},
      {S::capture, "BUY", T::limit_reached, std::nullopt, "daily_loss_limit"},
      {S::capture, "SELL", T::paused, std::nullopt, "paused"},
      {S::paper, "SELL", T::ready, std::nullopt, "0.1"},
      {S::paper, "CLOSE", T::limit_reached, std::nullopt, "0"},
      {S::paper, "CLOSE", T::disabled, std::nullopt, "disabled"},
      {S::paper, "BUY", T::limit_reached, std::nullopt, "daily_loss_limit"},
      // max_lot 0.05 holds every entry, sized or asked for, and never an exit.
      {S::webhook, "BUY", T::capped, std::nullopt, "0.05"},
      {S::webhook, "SELL", T::capped, 2.5, "0.05"},
      {S::webhook, "CLOSE", T::capped, 2.5, "2.5"},
      {S::capture, "BUY", T::capped, std::nullopt, "0.05"},
      {S::paper, "SELL", T::capped, std::nullopt, "0.05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(trade_log_source(c.source)) + " " + c.action + " -> " + c.expected);
    FakeSizing sizing;
    FakePrices prices;
    OrderPlanner planner(sizing, prices);
    Json cfg = ConfigStore::default_config();
    edit_settings(cfg, SettingsRecord::terminal("T1"), [&](TerminalSettings& s) {
      s.enabled = c.state != T::disabled;
      if (c.state == T::limit_reached) s.max_daily_loss.value = 10;
      if (c.state == T::capped) s.max_lot = {0.05, NumberSetting::Kind::real, "max_lot"};
    });
    if (c.state == T::paused) cfg["paused"] = true;
    const Json terminal = mt5_record("T1", c.state == T::offline ? "offline" : "connected");
    OrderRequest request;
    request.source = c.source;
    request.action = c.action;
    request.tv_symbol = "EURUSD";
    request.lot = c.lot;
    EXPECT_EQ(
        outcome(planner.plan(request, terminal, TerminalKind::mt5, ConfigView(cfg), "2026-03-02")),
        c.expected);
  }
}

TEST(OrderPlan, SettingsSymbolsAndSignalsPerSource) {
  FakeSizing sizing;
  FakePrices prices;
  OrderPlanner planner(sizing, prices);
  Json cfg = ConfigStore::default_config();
  edit_settings(cfg, SettingsRecord::account("5012"),
                [](TerminalSettings& s) { s.symbol_map_file = "acc.csv"; });
  OrderRequest request;
  request.action = "BUY";
  request.tv_symbol = "FX:EURUSD";
  request.sl = 1.08;

  // A reported login chooses the account's record (and its map); 0 means "no login yet".
  auto order = planner.plan(request, mt5_record("T1", "connected", 5012), TerminalKind::mt5,
                            ConfigView(cfg), "d");
  EXPECT_EQ(order.settings.login, "5012");
  EXPECT_EQ(order.symbol, "FX:EURUSD@acc.csv");
  EXPECT_EQ(order.signal.size(), 7u);
  EXPECT_EQ(
      planner
          .plan(request, mt5_record("T1", "connected", 0), TerminalKind::mt5, ConfigView(cfg), "d")
          .settings.login,
      "");

  // Paper Trading: the map chain as written, then the short form; the Signal has five members.
  request.source = OrderSource::paper;
  order = planner.plan(request, mt5_record("T1", "connected", 5012), TerminalKind::mt5,
                       ConfigView(cfg), "d");
  EXPECT_EQ(order.symbol, "EURUSD@acc.csv");
  EXPECT_EQ(json_text::line(order.signal),
            R"({"action": "BUY", "symbol": "EURUSD@acc.csv", "lot": 0.1, "sl": 1.08, "tp": 0})");

  // A map that names a symbol with a comma would forge NT8 fields: that terminal is skipped.
  request.tv_symbol = "ES,1";
  EXPECT_EQ(
      planner.plan(request, mt5_record("T1", "connected"), TerminalKind::mt5, ConfigView(cfg), "d")
          .reason,
      Skip::unusable_symbol);
}

}  // namespace
}  // namespace korvane
