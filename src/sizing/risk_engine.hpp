#pragma once

#include <optional>
#include <string>

#include "model/terminal_settings.hpp"
#include "util/json_text.hpp"

namespace korvane::risk_engine {

// The lot for one terminal and one signal, or nullopt when the terminal's equity protection
// blocks it. `settings` are the terminal's settings: the daily reset changes them, and the
// caller stores them afterwards. `account_info` is the terminal's account figures (nullptr or an
// empty object: none). `sl_distance` is the entry-to-stop distance in price units. `today` is the
// local date as YYYY-MM-DD.
[[nodiscard]] std::optional<double> calculate_lot(TerminalSettings& settings,
                                                  const Json* account_info,
                                                  std::optional<double> sl_distance,
                                                  const std::string& today);

// The largest lot the sizer answers, and the ceiling of a terminal whose settings set none.
inline constexpr double kLargestLot = 100.0;

// The `max_lot` a terminal's settings set: a number above 0; none when it is absent or holds
// anything else.
[[nodiscard]] std::optional<double> lot_cap(const TerminalSettings& settings);

// An entry's lot, sized or requested, held at this terminal's ceiling: its own `max_lot`, or
// kLargestLot when it sets none. No other record's ceiling counts.
struct CappedLot {
  double lot = 0.0;
  bool capped = false;       // the lot was above the ceiling and is now the ceiling
  bool own_ceiling = false;  // the ceiling is the settings' max_lot (else kLargestLot)
};
[[nodiscard]] CappedLot capped_lot(double lot, const TerminalSettings& settings);

// Two decimals, correctly rounded from the double's exact value with exact halves to even,
// then held within 0.01 ... 100.0.
double final_lot(double lot);

}  // namespace korvane::risk_engine
