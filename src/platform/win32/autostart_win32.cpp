/*
 * Keeps Korvane's start-at-logon entry as a value in the current user's Run key: the program path
 * is written quoted, read back with any arguments stripped, and removed to disable. Registry
 * failures become std::runtime_error carrying the system's message.
 */
#include <windows.h>

#include <stdexcept>
#include <system_error>

#include "platform/autostart.hpp"
#include "platform/win32/wide.hpp"

namespace korvane::platform {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"Korvane";

[[noreturn]] void fail(LSTATUS status, const char* what) {
  throw std::runtime_error(std::string(what) + ": " +
                           std::system_category().message(static_cast<int>(status)));
}

}  // namespace

std::string autostart_location() {
  return R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run\Korvane)";
}

std::optional<std::filesystem::path> autostart_program() {
  DWORD bytes = 0;
  // A REG_EXPAND_SZ value comes expanded, as REG_SZ.
  const DWORD types = RRF_RT_REG_SZ;
  LSTATUS status =
      RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, types, nullptr, nullptr, &bytes);
  if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (status != ERROR_SUCCESS) fail(status, "leitura do registro");
  // The first call only reports the size in bytes; one extra wide character leaves room for a
  // terminator.
  std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
  status =
      RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, types, nullptr, value.data(), &bytes);
  if (status != ERROR_SUCCESS) fail(status, "leitura do registro");
  // Cuts at the first NUL, dropping the terminator and the spare slot.
  value.resize(wcsnlen(value.c_str(), value.size()));
  // "C:\...\Korvane.exe" [arguments]; an unquoted value is the path alone.
  if (value.starts_with(L'"')) {
    // For "C:\a.exe" -m the closing quote is at 9, so substr(1, 8) gives C:\a.exe; without a
    // closing quote the rest is taken.
    const auto end = value.find(L'"', 1);
    return std::filesystem::path(value.substr(1, end == std::wstring::npos ? end : end - 1));
  }
  return std::filesystem::path(value);
}

void enable_autostart(const std::filesystem::path& program) {
  const std::wstring value = L"\"" + program.wstring() + L"\"";
  const LSTATUS status =
      RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName, REG_SZ, value.c_str(),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) fail(status, "gravação no registro");
}

void disable_autostart() {
  const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName);
  // A value already absent means autostart is off, so that is not an error.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    fail(status, "remoção do registro");
  }
}

}  // namespace korvane::platform
