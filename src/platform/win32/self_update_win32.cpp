#include <windows.h>
// windows.h first: shellapi.h builds on it.
#include <shellapi.h>

#include <stdexcept>
#include <system_error>

#include "platform/self_update.hpp"
#include "platform/win32/wide.hpp"

namespace korvane::platform {

bool replaces_own_files() {
  return true;
}

std::vector<std::string> startup_arguments() {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (!words) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(win32::narrow(words[i]));
  LocalFree(static_cast<HLOCAL>(words));
  return arguments;
}

std::string to_system_code_page(std::string_view utf8) {
  const std::wstring wide = win32::widen(utf8);
  if (wide.empty()) return {};
  BOOL lossy = FALSE;
  const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                    static_cast<int>(wide.size()), nullptr, 0, nullptr, &lossy);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                      out.data(), n, nullptr, &lossy);
  if (n <= 0 || lossy) {
    throw std::runtime_error("texto sem forma na página de código do sistema");
  }
  return out;
}

void hold_open_unshared_until_exit(const std::filesystem::path& path) {
  // No sharing and not inherited: the script's append fails exactly while this process lives.
  HANDLE handle = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            win32::narrow(path.wstring()));
  }
  // Kept open on purpose: the system closes it when the process ends.
}

void start_detached_script(const std::filesystem::path& script,
                           const std::filesystem::path& working_dir) {
  wchar_t system_dir[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system_dir, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) throw std::runtime_error("pasta do sistema ilegível");
  const std::wstring shell = std::wstring(system_dir) + L"\\cmd.exe";
  // cmd /c keeps the outer quotes' content whole when the line starts with a quote.
  std::wstring command = L"\"" + shell + L"\" /d /c \"\"" + script.wstring() + L"\"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(shell.c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr,
                      working_dir.wstring().c_str(), &startup, &process)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cmd.exe");
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

}  // namespace korvane::platform
