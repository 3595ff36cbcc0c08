#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvane::platform {

// The running executable's full path and its directory.
std::filesystem::path executable_path();
std::filesystem::path executable_dir();

// An environment variable, nullopt when unset (UTF-8 on every platform).
std::optional<std::string> environment(const std::string& name);

}  // namespace korvane::platform

namespace korvane::platform {

// Sets an environment variable of this process (tests point per-user folders elsewhere).
void set_environment(const std::string& name, const std::string& value);

}  // namespace korvane::platform
