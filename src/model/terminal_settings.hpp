#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

#include "util/json_text.hpp"

namespace korvane {

// A numeric setting as its record holds it. The dashboard stores what it is sent, so a value
// may be a number, a numeric text ("500" reads as 500) or no number at all.
struct NumberSetting {
  enum class Kind { real, integer };  // how the value is written when it changes

  double value = 0.0;  // the number; the field's default while there is none
  Kind kind = Kind::real;
  const char* key = "";      // the record's member name
  bool present = true;       // false: the record lacks the member
  bool holds_number = true;  // false: the member holds no (finite) number
};

// The symbol map every terminal falls back to, and the one a terminal uses when it names none.
inline constexpr const char* kDefaultMapFile = "default.csv";

// The settings of one terminal or account: a record under `terminals` or `accounts` of
// Config/config.json. Defaults stand beside their fields; the record itself stays JSON, so
// members unknown here, member order and number kinds are kept.
struct TerminalSettings {
  bool enabled = true;
  std::string lot_mode = "fixed";
  NumberSetting lot_value{0.1};
  NumberSetting multiplier{1.0};
  NumberSetting max_daily_loss{0.0};
  NumberSetting daily_loss_today{0.0};
  std::string daily_loss_date;
  std::string risk_mode = "fixed";
  NumberSetting adaptive_base_lot{0.05};
  NumberSetting adaptive_loss_threshold{3, NumberSetting::Kind::integer};
  NumberSetting adaptive_multiplier{2.0};
  NumberSetting prop_max_total_loss{0.0};
  NumberSetting prop_initial_balance{0.0};
  NumberSetting prop_adaptive_throttle_pct{80.0};
  bool prop_approval_mode = false;
  NumberSetting prop_target_profit{0.0};
  // The largest lot an entry may carry; absent (or no positive number): no ceiling. Records
  // gain it from the dashboard only.
  NumberSetting max_lot{0.0};
  // Read only; a record gains them from the dashboard, never by default.
  std::string symbol_map_file = kDefaultMapFile;
  std::string nt8_contract_mode = "normal";

  // The settings a record holds: numbers read as above, switches by their truth, texts as
  // text (a value of another kind by its text form); members it lacks read as the defaults.
  static TerminalSettings from_record(const Json& record);

  // Writes into `record` each member whose value differs from what the record reads as, so a
  // member that did not change keeps its stored text and kind.
  void write_changes_to(Json& record) const;
  // Whether write_changes_to would change `record`.
  [[nodiscard]] bool changes(const Json& record) const;
  // Whether every field reads the same as in `other` (what write_changes_to compares).
  [[nodiscard]] bool same_values(const TerminalSettings& other) const;
};

// A stored value read as a number: a JSON number or a text holding one ("500", " 1e3 "); none
// for other values and for numbers that are not finite.
[[nodiscard]] std::optional<double> setting_number(const Json& value);

// Which members a record gains when it lacks them.
enum class Backfill {
  on_load,    // every stored record, each time the configuration loads
  in_record,  // a record handed out for use (merged with the defaults)
  never,
};

// One row of the table that drives reading, writing and back-filling the settings.
struct SettingField {
  const char* key;
  std::variant<bool TerminalSettings::*, std::string TerminalSettings::*,
               NumberSetting TerminalSettings::*>
      member;
  Backfill backfill;
};

std::span<const SettingField> setting_fields();

// The members of a default record (those back-filled on load or in a record), in order.
const Json& default_settings_record();

// Adds to `record` the members back-filled on load that it lacks, at its end.
void backfill_on_load(Json& record);

}  // namespace korvane
