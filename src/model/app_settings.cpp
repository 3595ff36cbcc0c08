/*
 * Reads the top-level settings from a configuration document through one table that pairs each
 * member name with a member pointer. from_config visits each row and reads the value according to
 * the member's type. Numbers keep whether they were present and whether they hold a number, and
 * switches read by their truth. Texts are taken only when they are text, and lists keep only their
 * text and number items. Credential rows set only a flag, so their text never enters AppSettings.
 */
#include "model/app_settings.hpp"

#include <type_traits>

#include "util/json_value.hpp"

namespace korvane {
namespace {

using AS = AppSettings;

// Row order is the order from_config reads in, and app_setting_fields hands out the same order.
const AppSettingField kFields[] = {
    {"paused", &AS::paused, false},
    {"poll_interval", &AS::poll_interval, false},
    {"mt5_signal_gap_ms", &AS::mt5_signal_gap_ms, false},
    {"pending_close_minutes", &AS::pending_close_minutes, false},
    {"tradingview_path", &AS::tradingview_path, false},
    {"public_webhook_url", &AS::public_webhook_url, false},
    {"tv_copy_accounts", &AS::tv_copy_accounts, false},
    {"webhook_secret", &AS::webhook_secret_set, true},
    {"tv_session_id", &AS::tv_session_id_set, true},
};

}  // namespace

std::span<const AppSettingField> app_setting_fields() {
  return kFields;
}

AppSettings AppSettings::from_config(const Json& config) {
  AppSettings settings;
  for (const auto& field : kFields) {
    std::visit(
        [&](auto member) {
          auto& value = settings.*member;
          using Field = std::remove_reference_t<decltype(value)>;
          const auto it = config.is_object() ? config.find(field.key) : config.end();
          const bool present = config.is_object() && it != config.end();
          if constexpr (std::is_same_v<Field, NumberSetting>) {
            value.key = field.key;
            value.present = present;
            if (!present) return;
            // A boolean never counts as a number. A null keeps holds_number true, so the default
            // stands, while any other non-number such as "abc" clears it.
            const auto number = it->is_boolean() ? std::nullopt : setting_number(*it);
            value.holds_number = number.has_value() || it->is_null();
            if (number) value.value = *number;
          } else if constexpr (std::is_same_v<Field, bool>) {
            if (!present) return;
            // For a credential, empty text or a value of another kind reads as not set. Other
            // switches follow truthy, so 1 or true switches on.
            value = field.presence_only
                        ? it->is_string() && !it->get_ref<const std::string&>().empty()
                        : truthy(*it);
          } else if constexpr (std::is_same_v<Field, std::string>) {
            if (!present) return;
            // A present value that is not text leaves the default text untouched.
            if (it->is_string()) value = it->get<std::string>();
          } else {
            if (!present || !it->is_array()) return;
            for (const auto& item : *it) {
              if (item.is_string()) value.push_back(item.get<std::string>());
              // A number item enters as its text, so 12345 and "12345" both list "12345". Items of
              // other kinds are dropped.
              if (item.is_number()) value.push_back(json_text::number(item));
            }
          }
        },
        field.member);
  }
  return settings;
}

}  // namespace korvane
