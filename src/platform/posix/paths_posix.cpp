/*
 * Finds the executable's location and reads or sets environment variables on POSIX.
 */
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/paths.hpp"

namespace korvane::platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When /proc/self/exe cannot be read, the result is the current directory plus korvane.
  if (ec) return std::filesystem::current_path() / "korvane";
  return path;
}

std::filesystem::path executable_dir() {
  return executable_path().parent_path();
}

std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A variable set to the empty string gives "", not nullopt.
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace korvane::platform

namespace korvane::platform {

void set_environment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace korvane::platform
