/*
 * Finds the running executable's path and folder, and reads or sets process environment variables,
 * converting between UTF-8 strings and Windows wide text.
 */
#include <windows.h>

#include <vector>

#include "platform/paths.hpp"
#include "platform/win32/wide.hpp"

namespace korvane::platform {

std::filesystem::path executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    // A result equal to the buffer size means the path was cut, so the buffer doubles from
    // MAX_PATH until the path fits. A zero result falls back to Korvane.exe in the current folder.
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::filesystem::current_path() / "Korvane.exe";
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path executable_dir() {
  return executable_path().parent_path();
}

std::optional<std::string> environment(const std::string& name) {
  const std::wstring wide_name = win32::widen(name);
  const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), n);
  // The second call returns the length without the terminator, which drops the extra character the
  // first size included.
  value.resize(written);
  return win32::narrow(value);
}

}  // namespace korvane::platform

namespace korvane::platform {

void set_environment(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(win32::widen(name).c_str(), win32::widen(value).c_str());
}

}  // namespace korvane::platform
