#pragma once

#include <optional>
#include <string>

#include "util/json_text.hpp"

namespace korvane::model {

// The statuses of a known terminal.
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kDetected = "detected";
inline constexpr const char* kOffline = "offline";

// A known terminal, the members in their fixed order: id, install_dir, files_dir, pid, status,
// account_info (left out while absent), last_seen (seconds since the epoch, a real).
Json terminal_record(const std::string& id, const std::string& install_dir,
                     const std::string& files_dir, long long pid, const std::string& status,
                     const std::optional<Json>& account_info, double last_seen);

// Puts `account_info` into its place in a record (before last_seen), keeping member order.
void set_account_info(Json& record, const Json& account_info);

// Text members of a record; empty text when missing.
std::string record_text(const Json& record, const char* member);

}  // namespace korvane::model
