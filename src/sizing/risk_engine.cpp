/*
 * Sizes the lot for one signal on one terminal, or blocks it. calculate_lot applies the daily
 * reset first. It then blocks when a risk limit holds no number or when the day's loss reaches
 * max_daily_loss. For prop accounts with figures, it also blocks when equity reaches the profit
 * target or the drawdown reaches the total loss limit. Otherwise the risk mode or lot mode picks a
 * raw lot, which final_lot rounds and clamps; the terminal's own max_lot ceiling is applied
 * separately through lot_cap and capped_lot.
 */
#include "sizing/risk_engine.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "model/daily_loss.hpp"
#include "util/logging.hpp"

namespace korvane::risk_engine {
namespace {

const logging::Logger& log() {
  static const logging::Logger logger("korvane.risk_engine");
  return logger;
}

// An account figure, or `fallback` when it is missing (the connectors fill numbers; a figure
// that is none counts as missing).
std::optional<double> figure(const Json* info, const char* key) {
  if (info == nullptr || !info->is_object()) return std::nullopt;
  const auto it = info->find(key);
  return it == info->end() ? std::nullopt : setting_number(*it);
}

double figure(const Json* info, const char* key, double fallback) {
  return figure(info, key).value_or(fallback);
}

// A setting's number; one that holds none is used as its default, with one WARNING naming it.
double setting(const NumberSetting& s) {
  if (!s.holds_number) log().warning("Setting '%s' holds no number; using %s.", s.key, s.value);
  return s.value;
}

// The same with a default of the caller's, which also stands in for a missing member.
double setting(const NumberSetting& s, double fallback) {
  if (!s.holds_number) log().warning("Setting '%s' holds no number; using %s.", s.key, fallback);
  // Only a present member that holds a number overrides the fallback; for example, an absent
  // lot_value on a NinjaTrader account in fixed mode gives 1.0.
  return s.present && s.holds_number ? s.value : fallback;
}

// The starting balance of a prop account, inferred from its equity (bounds inclusive).
double inferred_initial_balance(double equity) {
  constexpr struct {
    double equity_up_to, balance;
  } kTiers[] = {{12000, 10000},   {30000, 25000},   {60000, 50000},
                {120000, 100000}, {170000, 150000}, {280000, 250000}};
  for (const auto& tier : kTiers) {
    if (equity <= tier.equity_up_to) return tier.balance;
  }
  // Tiers are tried in order, so equity 12000 gives 10000 and 12000.01 gives 25000; beyond the
  // last tier the equity is rounded up to the next 10000, so 312500 gives 320000 and 300000 stays
  // 300000.
  return std::ceil(equity / 10000.0) * 10000.0;
}

}  // namespace

double final_lot(double lot) {
  if (std::isnan(lot)) return 0.01;
  if (lot >= kLargestLot) return kLargestLot;
  if (lot <= 0.01) return 0.01;
  // to_chars with a precision is exact: the double's own value, ties to even.
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, lot, std::chars_format::fixed, 2);
  double rounded = lot;
  // If formatting fails, rounded keeps the unrounded lot and is still clamped below. For example,
  // 0.125 is exact in binary and rounds to even, giving 0.12, while 1.005 is stored a little under
  // 1.005 and so gives 1.00.
  if (ec == std::errc()) std::from_chars(buf, end, rounded);
  if (rounded < 0.01) rounded = 0.01;
  if (rounded > kLargestLot) rounded = kLargestLot;
  return rounded;
}

std::optional<double> calculate_lot(TerminalSettings& settings, const Json* account_info,
                                    std::optional<double> sl_distance, const std::string& today) {
  // Runs first, so the daily loss check below sees the settings as the daily reset leaves them for
  // today; this is why settings is taken by non-const reference.
  reset_daily_loss_if_needed(settings, today);

  // A risk limit that holds no number cannot be checked: the terminal trades nothing until it
  // is fixed.
  for (const NumberSetting* limit :
       {&settings.max_daily_loss, &settings.prop_max_total_loss, &settings.prop_target_profit}) {
    if (!limit->holds_number) {
      log().warning("Risk limit '%s' holds no number. Signal BLOCKED until it is corrected.",
                    limit->key);
      return std::nullopt;
    }
  }

  // Figures that are not an object are no figures.
  if (account_info != nullptr && !account_info->is_object()) account_info = nullptr;
  // An empty object counts as no figures: the true daily PnL check and the prop checks are
  // skipped, while the per-mode defaults below still fall back as if the figures were missing.
  const bool figures = account_info != nullptr && !account_info->empty();

  const double max_daily_loss = settings.max_daily_loss.value;
  if (max_daily_loss > 0) {
    const auto pnl = figure(account_info, "daily_pnl_today");
    // When figures include daily_pnl_today, the real PnL decides; otherwise the stored
    // daily_loss_today is compared by absolute value, so either sign works. Example: with a limit
    // of 500, a PnL of -500 blocks, -499.99 does not, and +600 never does.
    if (figures && pnl) {
      if (*pnl < 0 && std::fabs(*pnl) >= max_daily_loss) {
        log().warning("🔴 TRUE DAILY LOSS LIMIT REACHED (PnL: %.2f / Limit: -%.2f). Signal BLOCKED.",
                      *pnl, max_daily_loss);
        return std::nullopt;
      }
    } else {
      const double loss = std::fabs(setting(settings.daily_loss_today));
      if (loss >= max_daily_loss) {
        log().warning(
            "🔴 SYNTHETIC DAILY LOSS LIMIT REACHED (Loss: %.2f / Limit: %.2f). Signal BLOCKED.",
            loss, max_daily_loss);
        return std::nullopt;
      }
    }
  }

  const std::string& risk_mode = settings.risk_mode;
  const std::string& lot_mode = settings.lot_mode;
  const double multiplier = std::max(setting(settings.multiplier), 0.01);
  const double max_total_loss = settings.prop_max_total_loss.value;
  double initial_balance = setting(settings.prop_initial_balance);

  if (max_total_loss > 0 && figures) {
    const double equity = figure(account_info, "equity", 0.0);
    // Example: with prop_initial_balance at 0 and equity 48000, the balance is inferred as 50000;
    // a target profit of 3000 then blocks at equity 53000 or more, and a max loss of 2500 blocks
    // at equity 47500 or less.
    if (initial_balance <= 0 && equity > 0) initial_balance = inferred_initial_balance(equity);
    const double target_profit = settings.prop_target_profit.value;
    if (target_profit > 0 && initial_balance > 0) {
      const double target = initial_balance + target_profit;
      if (equity >= target) {
        log().warning(
            "🟢 TARGET PROFIT REACHED! (Equity: %.2f / Target: %.2f). Prop Firm Goal Hit! "
            "Signal BLOCKED to protect gain.",
            equity, target);
        return std::nullopt;
      }
    }
    if (initial_balance > 0) {
      const double drawdown = initial_balance - equity;
      if (drawdown >= max_total_loss) {
        log().warning(
            "🔴 PROP FIRM MAX LOSS REACHED! (Drawdown: %.2f / Limit: %.2f). Signal BLOCKED.",
            drawdown, max_total_loss);
        return std::nullopt;
      }
    }
  }

  double lot = 0.0;
  if (risk_mode == "adaptive") {
    const double consecutive = figure(account_info, "consecutive_losses", 0.0);
    const double threshold = setting(settings.adaptive_loss_threshold);
    const double base = setting(settings.adaptive_base_lot);
    if (consecutive >= threshold) {
      lot = base * setting(settings.adaptive_multiplier);
      log().info("Adaptive Risk Triggered: %d series losses! Using heavy lot = %.2f", consecutive,
                 lot);
    } else {
      lot = base;
      log().info("Adaptive Risk Normal/Suppressed: %d series losses. Using base lot = %.2f",
                 consecutive, lot);
    }
    lot *= multiplier;
  } else if (lot_mode == "fixed") {
    const bool nt8_account = account_info != nullptr &&
                             account_info->value("account_server", Json("")) == Json("NinjaTrader");
    // The default lot is 1.0 only when the account_server figure is exactly "NinjaTrader", else
    // 0.1, and it applies only when lot_value is absent or holds no number.
    lot = setting(settings.lot_value, nt8_account ? 1.0 : 0.1) * multiplier;
  } else if (lot_mode == "risk_percent") {
    if (account_info == nullptr || !sl_distance || !(*sl_distance > 0)) {
      log().error("Risk %% mode requires account_info and sl_distance > 0. Returning 0.01 lot.");
      return 0.01;
    }
    const double balance = figure(account_info, "balance", 0.0);
    const double tick_value = figure(account_info, "tick_value", 1.0);
    const double tick_size = figure(account_info, "tick_size", 0.01);
    if (balance <= 0 || tick_value <= 0 || tick_size <= 0) {
      log().error("Invalid account_info values. Falling back to 0.01 lot.");
      return 0.01;
    }
    const double risk_money = balance * setting(settings.lot_value, 0.5) / 100.0;
    const double ticks = *sl_distance / tick_size;
    // Example: balance 10000 and lot_value 1 give 100 of risk money; sl_distance 2.0 with
    // tick_size 0.25 is 8 ticks, and tick_value 12.5 makes 100 per lot, so the lot is 1.0 before
    // the multiplier.
    lot = risk_money / (ticks * tick_value) * multiplier;
  } else {
    log().error("Unknown lot_mode '%s'. Falling back to 0.01 lot.", lot_mode);
    return 0.01;
  }

  lot = final_lot(lot);
  log().info("Calculated final lot=%.2f (risk_mode=%s)", lot, risk_mode);
  return lot;
}

std::optional<double> lot_cap(const TerminalSettings& settings) {
  const NumberSetting& cap = settings.max_lot;
  if (!cap.present || !cap.holds_number || cap.value <= 0.0) return std::nullopt;
  return cap.value;
}

CappedLot capped_lot(double lot, const TerminalSettings& settings) {
  const auto own = lot_cap(settings);
  const double ceiling = own.value_or(kLargestLot);
  // Written as !(lot > ceiling) so that a NaN lot is returned unchanged and uncapped; a lot equal
  // to the ceiling is not marked capped.
  if (!(lot > ceiling)) return {lot, false, own.has_value()};
  return {ceiling, true, own.has_value()};
}

}  // namespace korvane::risk_engine
