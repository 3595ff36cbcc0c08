#pragma once

#include <optional>
#include <string>

#include "util/json_text.hpp"

namespace korvane::risk_engine {

// The lot for one terminal and one signal, or nullopt when the terminal's equity protection
// blocks it. `terminal_cfg` is the terminal's settings record inside the caller's freshly
// loaded configuration: the daily reset writes into it, and the caller saves afterwards.
// `account_info` is the terminal's account figures (nullptr or an empty object: none).
// `sl_distance` is the entry-to-stop distance in price units. `today` is the local date as
// YYYY-MM-DD.
std::optional<double> calculate_lot(Json& terminal_cfg, const Json* account_info,
                                    std::optional<double> sl_distance, const std::string& today);

// Books a closed trade's result into the record's daily loss counter (losses only).
void record_trade_result(Json& terminal_cfg, double profit, const std::string& today);

// Two decimals, correctly rounded from the double's exact value with exact halves to even,
// then held within 0.01 ... 100.0.
double final_lot(double lot);

}  // namespace korvane::risk_engine
