#include "sizing/risk_engine.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "persistence/config_store.hpp"
#include "util/logging.hpp"

namespace korvane::risk_engine {
namespace {

const logging::Logger& log() {
  static const logging::Logger logger("korvane.risk_engine");
  return logger;
}

// A member read as a number. The dashboard stores what it is sent, so a setting may hold a
// text ("500" reads as 500) or something that is no number at all.
struct Reading {
  enum Kind { absent, number, not_number } kind = absent;
  double value = 0.0;
};

std::optional<double> number_in_text(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Reading read(const Json* record, const char* key) {
  if (record == nullptr || !record->is_object()) return {};
  const auto it = record->find(key);
  if (it == record->end()) return {};
  std::optional<double> value;
  if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    value = number_in_text(it->get_ref<const std::string&>());
  }
  // Numbers that are not finite count as no number.
  if (!value || !std::isfinite(*value)) return {Reading::not_number, 0.0};
  return {Reading::number, *value};
}

// A setting with its "used when missing" value; a value that is no number takes it too, with
// one WARNING naming the key.
double setting(const Json& cfg, const char* key, double fallback) {
  const Reading r = read(&cfg, key);
  if (r.kind == Reading::number) return r.value;
  if (r.kind == Reading::not_number) {
    log().warning("Setting '%s' holds no number; using %s.", key, fallback);
  }
  return fallback;
}

// An account figure with its "used when missing" value (the connectors fill numbers; a figure
// that is none counts as missing).
double figure(const Json* info, const char* key, double fallback) {
  const Reading r = read(info, key);
  return r.kind == Reading::number ? r.value : fallback;
}

// A mode setting in its text form: a value that is not text never equals a known mode.
std::string text_setting(const Json& cfg, const char* key, const char* fallback) {
  const auto it = cfg.find(key);
  if (it == cfg.end()) return fallback;
  return py_str(FormatArg(*it));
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
  return std::ceil(equity / 10000.0) * 10000.0;
}

const char* const kRiskLimits[] = {"max_daily_loss", "prop_max_total_loss", "prop_target_profit"};

}  // namespace

double final_lot(double lot) {
  if (std::isnan(lot)) return 0.01;
  if (lot >= 100.0) return 100.0;
  if (lot <= 0.01) return 0.01;
  // to_chars with a precision is exact: the double's own value, ties to even.
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, lot, std::chars_format::fixed, 2);
  double rounded = lot;
  if (ec == std::errc()) std::from_chars(buf, end, rounded);
  if (rounded < 0.01) rounded = 0.01;
  if (rounded > 100.0) rounded = 100.0;
  return rounded;
}

std::optional<double> calculate_lot(Json& terminal_cfg, const Json* account_info,
                                    std::optional<double> sl_distance, const std::string& today) {
  ConfigStore::reset_daily_loss_if_needed(terminal_cfg, today);

  // A risk limit that holds no number cannot be checked: the terminal trades nothing until it
  // is fixed.
  for (const char* key : kRiskLimits) {
    if (read(&terminal_cfg, key).kind == Reading::not_number) {
      log().warning("Risk limit '%s' holds no number. Signal BLOCKED until it is corrected.", key);
      return std::nullopt;
    }
  }

  // Figures that are not an object are no figures.
  if (account_info != nullptr && !account_info->is_object()) account_info = nullptr;
  const bool figures = account_info != nullptr && !account_info->empty();

  const double max_daily_loss = setting(terminal_cfg, "max_daily_loss", 0.0);
  if (max_daily_loss > 0) {
    const Reading pnl = read(account_info, "daily_pnl_today");
    if (figures && pnl.kind == Reading::number) {
      if (pnl.value < 0 && std::fabs(pnl.value) >= max_daily_loss) {
        log().warning("🔴 TRUE DAILY LOSS LIMIT REACHED (PnL: %.2f / Limit: -%.2f). Signal BLOCKED.",
                      pnl.value, max_daily_loss);
        return std::nullopt;
      }
    } else {
      const double loss = std::fabs(setting(terminal_cfg, "daily_loss_today", 0.0));
      if (loss >= max_daily_loss) {
        log().warning(
            "🔴 SYNTHETIC DAILY LOSS LIMIT REACHED (Loss: %.2f / Limit: %.2f). Signal BLOCKED.",
            loss, max_daily_loss);
        return std::nullopt;
      }
    }
  }

  const std::string risk_mode = text_setting(terminal_cfg, "risk_mode", "fixed");
  const std::string lot_mode = text_setting(terminal_cfg, "lot_mode", "fixed");
  const double multiplier = std::max(setting(terminal_cfg, "multiplier", 1.0), 0.01);
  const double max_total_loss = setting(terminal_cfg, "prop_max_total_loss", 0.0);
  double initial_balance = setting(terminal_cfg, "prop_initial_balance", 0.0);

  if (max_total_loss > 0 && figures) {
    const double equity = figure(account_info, "equity", 0.0);
    if (initial_balance <= 0 && equity > 0) initial_balance = inferred_initial_balance(equity);
    const double target_profit = setting(terminal_cfg, "prop_target_profit", 0.0);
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
    const double threshold = setting(terminal_cfg, "adaptive_loss_threshold", 3.0);
    const double base = setting(terminal_cfg, "adaptive_base_lot", 0.05);
    if (consecutive >= threshold) {
      lot = base * setting(terminal_cfg, "adaptive_multiplier", 2.0);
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
    lot = setting(terminal_cfg, "lot_value", nt8_account ? 1.0 : 0.1) * multiplier;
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
    const double risk_money = balance * setting(terminal_cfg, "lot_value", 0.5) / 100.0;
    const double ticks = *sl_distance / tick_size;
    lot = risk_money / (ticks * tick_value) * multiplier;
  } else {
    log().error("Unknown lot_mode '%s'. Falling back to 0.01 lot.", lot_mode);
    return 0.01;
  }

  lot = final_lot(lot);
  log().info("Calculated final lot=%.2f (risk_mode=%s)", lot, risk_mode);
  return lot;
}

void record_trade_result(Json& terminal_cfg, double profit, const std::string& today) {
  ConfigStore::reset_daily_loss_if_needed(terminal_cfg, today);
  if (!(profit < 0)) return;
  const double total = setting(terminal_cfg, "daily_loss_today", 0.0) + std::fabs(profit);
  terminal_cfg["daily_loss_today"] = total;
  const Reading limit = read(&terminal_cfg, "max_daily_loss");
  log().info("Recorded loss %.2f — daily total: %.2f / %.2f", profit, total,
             limit.kind == Reading::number ? limit.value : 0.0);
}

}  // namespace korvane::risk_engine
