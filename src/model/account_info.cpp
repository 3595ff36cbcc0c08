/*
 * Builds the MT5 account summary from a heartbeat. It walks a fixed table of nine names and
 * defaults, and takes each heartbeat member when it is present and the default when it is not.
 */
#include "model/account_info.hpp"

namespace korvane::model {

Json mt5_account_info(const Json& heartbeat) {
  static const Json defaults = Json{{"balance", 0},          {"equity", 0},
                                    {"tick_value", 1},       {"tick_size", 0.01},
                                    {"account_login", ""},   {"account_server", ""},
                                    {"account_name", ""},    {"consecutive_losses", 0},
                                    {"daily_pnl_today", 0.0}};
  Json info = Json::object();
  const bool is_object = heartbeat.is_object();
  for (const auto& [name, fallback] : defaults.items()) {
    // A heartbeat that is not an object yields every default. A member present as null is copied
    // as null, not replaced by its default.
    const auto found = is_object ? heartbeat.find(name) : heartbeat.end();
    info[name] = is_object && found != heartbeat.end() ? *found : fallback;
  }
  return info;
}

}  // namespace korvane::model
