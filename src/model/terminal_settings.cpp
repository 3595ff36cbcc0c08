/*
 * Maps a terminal's JSON record onto typed TerminalSettings and back through one table of key,
 * member pointer and back-fill rule. from_record reads each row through a read_value overload
 * chosen by the member's type. write_changes_to and changes share each_change, which compares each
 * value with what the record now reads as, or with the default when the member is absent. This
 * way, untouched members keep their stored text and kind. The same table builds the default record
 * and the back-fill on load, and setting_number is the one numeric reader, taking numbers and
 * numeric text.
 */
#include "model/terminal_settings.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "util/json_value.hpp"
#include "util/py_format.hpp"
#include "util/text.hpp"

namespace korvane {
namespace {

using TS = TerminalSettings;

// Row order is the order of the default record and of back-filled members. Rows marked never stay
// out of both.
const SettingField kFields[] = {
    {"enabled", &TS::enabled, Backfill::in_record},
    {"lot_mode", &TS::lot_mode, Backfill::in_record},
    {"lot_value", &TS::lot_value, Backfill::in_record},
    {"multiplier", &TS::multiplier, Backfill::in_record},
    {"max_daily_loss", &TS::max_daily_loss, Backfill::in_record},
    {"daily_loss_today", &TS::daily_loss_today, Backfill::in_record},
    {"daily_loss_date", &TS::daily_loss_date, Backfill::in_record},
    {"risk_mode", &TS::risk_mode, Backfill::on_load},
    {"adaptive_base_lot", &TS::adaptive_base_lot, Backfill::on_load},
    {"adaptive_loss_threshold", &TS::adaptive_loss_threshold, Backfill::on_load},
    {"adaptive_multiplier", &TS::adaptive_multiplier, Backfill::on_load},
    {"prop_max_total_loss", &TS::prop_max_total_loss, Backfill::on_load},
    {"prop_initial_balance", &TS::prop_initial_balance, Backfill::on_load},
    {"prop_adaptive_throttle_pct", &TS::prop_adaptive_throttle_pct, Backfill::in_record},
    {"prop_approval_mode", &TS::prop_approval_mode, Backfill::in_record},
    {"prop_target_profit", &TS::prop_target_profit, Backfill::on_load},
    {"max_lot", &TS::max_lot, Backfill::never},
    {"symbol_map_file", &TS::symbol_map_file, Backfill::never},
    {"nt8_contract_mode", &TS::nt8_contract_mode, Backfill::never},
};

// Trims the text and drops one leading plus, which from_chars refuses. The whole remainder must
// parse, so " +1e3 " gives 1000, while "500abc" or "" gives none. "inf" and "nan" are filtered
// later by setting_number.
std::optional<double> number_in_text(std::string_view text) {
  text = text::trim(text);
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads one stored value into a field of the type of `field`.
void read_value(const Json& stored, bool& field) {
  field = truthy(stored);
}

void read_value(const Json& stored, std::string& field) {
  // A value that is not text is stored as the text form py_str gives it.
  field = stored.is_string() ? stored.get<std::string>() : py_str(FormatArg(stored));
}

void read_value(const Json& stored, NumberSetting& field) {
  const auto value = setting_number(stored);
  // A value that fails to parse keeps the default but clears holds_number: lot_value "abc" reads
  // as 0.1 with holds_number false.
  field.holds_number = value.has_value();
  if (value) field.value = *value;
}

Json json_of(bool field) {
  return field;
}
Json json_of(const std::string& field) {
  return field;
}
Json json_of(const NumberSetting& field) {
  // Integer-kind fields are written as JSON integers when whole and under 9e15 in size, a range
  // where a double holds every integer exactly. For example, 3.0 writes 3, while 3.5 stays 3.5.
  if (field.kind == NumberSetting::Kind::integer && field.value == std::floor(field.value) &&
      std::fabs(field.value) < 9e15) {
    return static_cast<std::int64_t>(field.value);
  }
  return field.value;
}

bool same(bool a, bool b) {
  return a == b;
}
bool same(const std::string& a, const std::string& b) {
  return a == b;
}
bool same(const NumberSetting& a, const NumberSetting& b) {
  // Two fields without a number count as equal whatever their values: "abc" and "xyz" read the
  // same.
  return a.holds_number == b.holds_number && (!a.holds_number || a.value == b.value);
}

Json make_default_record() {
  const TerminalSettings defaults;
  Json record = Json::object();
  for (const auto& field : kFields) {
    if (field.backfill == Backfill::never) continue;
    std::visit([&](auto member) { record[field.key] = json_of(defaults.*member); }, field.member);
  }
  return record;
}

}  // namespace

std::optional<double> setting_number(const Json& value) {
  std::optional<double> number;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    number = number_in_text(value.get_ref<const std::string&>());
  }
  // Numbers that are not finite count as no number.
  if (number && !std::isfinite(*number)) return std::nullopt;
  return number;
}

std::span<const SettingField> setting_fields() {
  return kFields;
}

const Json& default_settings_record() {
  // Built once on first use and shared after that.
  static const Json record = make_default_record();
  return record;
}

void backfill_on_load(Json& record) {
  for (const auto& field : kFields) {
    // Only on_load rows, and only keys the record lacks; existing values stay as stored, even ones
    // that hold no number.
    if (field.backfill != Backfill::on_load || record.contains(field.key)) continue;
    // Each added member takes the kind json_of gave the default, so adaptive_loss_threshold
    // arrives as the integer 3.
    record[field.key] = default_settings_record()[field.key];
  }
}

TerminalSettings TerminalSettings::from_record(const Json& record) {
  TerminalSettings settings;
  for (const auto& field : kFields) {
    std::visit(
        [&](auto member) {
          auto& value = settings.*member;
          if constexpr (std::is_same_v<std::remove_reference_t<decltype(value)>, NumberSetting>) {
            value.key = field.key;
            // Number fields learn their key and presence before the object check, so a record that
            // is not an object marks each one absent.
            value.present = record.is_object() && record.contains(field.key);
          }
          // A record that is not an object leaves every default in place.
          if (!record.is_object()) return;
          const auto it = record.find(field.key);
          if (it != record.end()) read_value(*it, value);
        },
        field.member);
  }
  return settings;
}

namespace {

// Calls `write(field, value)` for each member of `settings` that write_changes_to writes into
// `record`.
template <class Write>
void each_change(const TerminalSettings& settings, const Json& record, Write write) {
  static const TerminalSettings kDefaults;
  // The baseline is the record read back through from_record, so a stored "500" and a new 500
  // compare equal and the text "500" is kept.
  const TerminalSettings stored = TerminalSettings::from_record(record);
  for (const auto& field : kFields) {
    std::visit(
        [&](auto member) {
          const auto& value = settings.*member;
          const bool present = record.contains(field.key);
          // A present member is compared with its stored reading. An absent member is compared
          // with the default, so enabled left true is not added to a record that lacks it.
          if (present && same(value, stored.*member)) return;
          if (!present && same(value, kDefaults.*member)) return;
          write(field, json_of(value));
        },
        field.member);
  }
}

}  // namespace

void TerminalSettings::write_changes_to(Json& record) const {
  // The writes wait until the scan ends, so the record is not altered while each_change is still
  // checking it for keys.
  std::vector<std::pair<const char*, Json>> changed;
  each_change(*this, record, [&](const SettingField& field, Json value) {
    changed.emplace_back(field.key, std::move(value));
  });
  for (auto& [key, value] : changed) record[key] = std::move(value);
}

bool TerminalSettings::same_values(const TerminalSettings& other) const {
  for (const auto& field : kFields) {
    const bool equal =
        std::visit([&](auto member) { return same(this->*member, other.*member); }, field.member);
    if (!equal) return false;
  }
  return true;
}

bool TerminalSettings::changes(const Json& record) const {
  bool any = false;
  // Runs the same scan as write_changes_to but only notes that some write would happen.
  each_change(*this, record, [&](const SettingField&, const Json&) { any = true; });
  return any;
}

}  // namespace korvane
