#pragma once

#include <string>

#include "model/terminal_settings.hpp"

namespace korvane {

// A terminal's daily loss counter (`daily_loss_today` of `daily_loss_date`): the lot sizer
// checks it, the fan-out saves its daily reset and the result collection books losses into it.

// A new local day (`today`, YYYY-MM-DD) starts the counter again.
void reset_daily_loss_if_needed(TerminalSettings& settings, const std::string& today);

// Books a closed trade's result into the counter (losses only).
void record_trade_result(TerminalSettings& settings, double profit, const std::string& today);

}  // namespace korvane
