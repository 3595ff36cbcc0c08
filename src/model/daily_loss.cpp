#include "model/daily_loss.hpp"

#include <cmath>

#include "util/logging.hpp"

namespace korvane {
namespace {

// The lot sizer's logger: the counter's lines read as they always have.
const logging::Logger& log() {
  static const logging::Logger logger("korvane.risk_engine");
  return logger;
}

}  // namespace

void reset_daily_loss_if_needed(TerminalSettings& settings, const std::string& today) {
  if (settings.daily_loss_date != today) {
    settings.daily_loss_today = {0.0, NumberSetting::Kind::real, settings.daily_loss_today.key};
    settings.daily_loss_date = today;
  }
}

void record_trade_result(TerminalSettings& settings, double profit, const std::string& today) {
  reset_daily_loss_if_needed(settings, today);
  if (!(profit < 0)) return;
  const NumberSetting& counted = settings.daily_loss_today;
  // A counter that holds no number counts from its default, with one WARNING naming it.
  if (!counted.holds_number) {
    log().warning("Setting '%s' holds no number; using %s.", counted.key, counted.value);
  }
  const double total = counted.value + std::fabs(profit);
  settings.daily_loss_today = {total, NumberSetting::Kind::real, settings.daily_loss_today.key};
  const NumberSetting& limit = settings.max_daily_loss;
  log().info("Recorded loss %.2f — daily total: %.2f / %.2f", profit, total,
             limit.holds_number ? limit.value : 0.0);
}

}  // namespace korvane
