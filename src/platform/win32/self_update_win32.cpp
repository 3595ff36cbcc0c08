#include <windows.h>
// windows.h first: shellapi.h builds on it.
#include <shellapi.h>

#include <cwchar>
#include <map>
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

namespace {

// This process's environment block with `extra` set over it, sorted as CreateProcessW expects.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::wstring, std::wstring, decltype([](const std::wstring& a, const std::wstring& b) {
             return _wcsicmp(a.c_str(), b.c_str()) < 0;
           })>
      variables;
  if (wchar_t* current = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = current; *entry; entry += wcslen(entry) + 1) {
      const std::wstring text(entry);
      // Entries such as "=C:=C:\dir" start with '=': their name runs to the second one.
      const auto equals = text.find(L'=', 1);
      if (equals == std::wstring::npos) continue;
      variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsW(current);
  }
  for (const auto& [name, value] : extra) variables[win32::widen(name)] = win32::widen(value);
  std::wstring block;
  for (const auto& [name, value] : variables) {
    block.append(name).append(L"=").append(value).push_back(L'\0');
  }
  return block + L'\0';
}

}  // namespace

std::string environment_variable(const std::string& name) {
  const std::wstring wide_name = win32::widen(name);
  const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  value.resize(length);
  return win32::narrow(value);
}

void start_detached_script(const std::filesystem::path& script,
                           const std::filesystem::path& working_dir,
                           const std::vector<std::pair<std::string, std::string>>& environment) {
  wchar_t system_dir[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system_dir, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) throw std::runtime_error("pasta do sistema ilegível");
  const std::wstring shell = std::wstring(system_dir) + L"\\cmd.exe";
  // cmd /c keeps the outer quotes' content whole when the line starts with a quote.
  std::wstring command = L"\"" + shell + L"\" /d /v:off /c \"\"" + script.wstring() + L"\"\"";
  std::wstring block = environment_block(environment);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(shell.c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                      block.data(), working_dir.wstring().c_str(), &startup, &process)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cmd.exe");
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

}  // namespace korvane::platform
