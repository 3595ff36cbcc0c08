#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

// The running executable's full path and its directory.
std::filesystem::path executable_path();
std::filesystem::path executable_dir();

// An environment variable, nullopt when unset (UTF-8 on every platform).
[[nodiscard]] std::optional<std::string> environment(const std::string& name);

// Paths as UTF-8 text and back, the same on every platform (records and log lines hold text).
inline std::string path_utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}
inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace korvane::platform

namespace korvane::platform {

// Sets an environment variable of this process (tests point per-user folders elsewhere).
void set_environment(const std::string& name, const std::string& value);

}  // namespace korvane::platform
