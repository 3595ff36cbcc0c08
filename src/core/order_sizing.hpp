#pragma once

#include <optional>
#include <string>

#include "model/terminal_settings.hpp"
#include "util/json_text.hpp"

namespace korvane {

// An entry's lot held at a terminal's ceiling.
struct CeilingLot {
  double lot = 0.0;
  bool capped = false;       // the lot was above the ceiling and is now the ceiling
  bool own_ceiling = false;  // the ceiling is the settings' max_lot (else the sizer's largest)
};

// What the fan-out needs to size and name one terminal's order: the lot sizer and the symbol
// maps. Called from HTTP workers, CDP sessions and the poller at once.
class OrderSizing {
 public:
  virtual ~OrderSizing() = default;

  // The lot, or nullopt when the terminal's protection blocks it. The daily reset changes
  // `settings`. `account_info` is null when the terminal reports none.
  [[nodiscard]] virtual std::optional<double> calculate_lot(TerminalSettings& settings,
                                                            const Json& account_info,
                                                            std::optional<double> sl_distance,
                                                            const std::string& today) = 0;
  // `lot` held at this terminal's ceiling: its own `max_lot`, or the largest lot the sizer
  // answers when it sets none.
  [[nodiscard]] virtual CeilingLot capped_lot(double lot, const TerminalSettings& settings) = 0;
  // The terminal's map chain; an unmapped symbol comes back as given (with a WARNING).
  // `config` is the configuration the caller read for the request (its legacy symbol_map);
  // null: the configuration is read.
  virtual std::string translate(const std::string& symbol, const std::string& map_file,
                                const Json* config) = 0;
  // The map chain's name for exactly this symbol; nullopt (and no line) when none maps it.
  virtual std::optional<std::string> mapped_symbol(const std::string& symbol,
                                                   const std::string& map_file,
                                                   const Json* config) = 0;
  virtual std::string translate_for_nt8(const std::string& symbol, const std::string& map_file,
                                        const std::string& contract_mode, const Json* config) = 0;
};

}  // namespace korvane
