#pragma once

#include <span>
#include <string>
#include <variant>
#include <vector>

#include "model/terminal_settings.hpp"
#include "util/json_text.hpp"

namespace korvane {

// The top-level settings of Config/config.json that the service reads, typed like a terminal's
// record: each default beside its field, one table of key and member. The credentials are
// never held here, only whether they are set.
struct AppSettings {
  bool paused = false;  // the dashboard's pause switch: new entries are refused
  NumberSetting poll_interval{1.0};
  NumberSetting mt5_signal_gap_ms{1000, NumberSetting::Kind::integer};
  NumberSetting pending_close_minutes{60, NumberSetting::Kind::integer};
  std::string tradingview_path;
  // The address TradingView reaches the webhook at (a tunnel's or reverse proxy's public
  // HTTPS address): the dashboard's alert builder shows it. Korvane itself never calls it.
  std::string public_webhook_url;
  // The TradingView broker accounts whose captured trades are copied; empty: every account.
  // Numbers in the list count as their text.
  std::vector<std::string> tv_copy_accounts;
  bool webhook_secret_set = false;
  bool tv_session_id_set = false;

  // The settings a configuration document holds; members it lacks read as the defaults. A
  // credential counts as set when it is text that is not empty.
  static AppSettings from_config(const Json& config);
};

// One row of the table: the member name and where it is read into.
struct AppSettingField {
  const char* key;
  std::variant<bool AppSettings::*, std::string AppSettings::*, NumberSetting AppSettings::*,
               std::vector<std::string> AppSettings::*>
      member;
  bool presence_only;  // a credential: only whether it is set is read
};

std::span<const AppSettingField> app_setting_fields();

}  // namespace korvane
