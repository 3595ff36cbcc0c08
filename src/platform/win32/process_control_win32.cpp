/*
 * Starts, asks to close and ends other programs. Detached launches go through create_detached,
 * which binds the standard handles to the null device, gives no console window and can pass a
 * Unicode environment block. launch_through_shell hands the program path to cmd.exe in an extra
 * environment variable rather than on the command line. request_close posts WM_CLOSE to the
 * target's top-level windows from a separate thread and waits at most two seconds, while
 * force_kill ends the process outright. run_for_output reads a program's standard output through a
 * pipe and returns it only on exit code 0, and activate_packaged_app starts a packaged app by its
 * user model ID through COM.
 */
#include <windows.h>
// windows.h first
#include <objbase.h>
#include <shobjidl.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/processes.hpp"
#include "platform/threads.hpp"
#include "platform/win32/wide.hpp"

namespace korvane::platform {
namespace {

constexpr DWORD kElevationRequired = 740;  // ERROR_ELEVATION_REQUIRED

std::string error_text(DWORD code) {
  return "error " + std::to_string(code);
}

// Deleter for Handle: skips both null and INVALID_HANDLE_VALUE, since a failed CreateFileW returns
// the latter rather than null.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// One argument as CommandLineToArgvW reads it back.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

Handle null_device() {
  // Opened as inheritable so the child can use it as its standard handles. This process's copy
  // closes when the returned Handle goes out of scope.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                            nullptr));
}

LaunchOutcome create_detached(const std::wstring& application, std::wstring command_line,
                              const std::wstring& directory, const wchar_t* environment) {
  const auto nul = null_device();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul.get();
  startup.hStdOutput = nul.get();
  startup.hStdError = nul.get();
  PROCESS_INFORMATION info{};
  // DETACHED_PROCESS together with CREATE_NO_WINDOW gives the child no console. An environment
  // block passed here is wide text, so CREATE_UNICODE_ENVIRONMENT must accompany it.
  DWORD flags = DETACHED_PROCESS | CREATE_NO_WINDOW;
  if (environment) flags |= CREATE_UNICODE_ENVIRONMENT;
  // command_line is taken by value because CreateProcessW may write into the buffer it is given.
  const BOOL ok =
      CreateProcessW(application.empty() ? nullptr : application.c_str(), command_line.data(),
                     nullptr, nullptr, nul ? TRUE : FALSE, flags, const_cast<wchar_t*>(environment),
                     directory.empty() ? nullptr : directory.c_str(), &startup, &info);
  if (!ok) {
    const DWORD code = GetLastError();
    // ERROR_ELEVATION_REQUIRED also counts as access denied, so callers can tell a permission
    // problem apart from other failures.
    return {.access_denied = code == ERROR_ACCESS_DENIED || code == kElevationRequired,
            .error = error_text(code)};
  }
  // Both handles are closed at once: the launcher neither waits for the child nor keeps it open.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {.started = true, .access_denied = false, .error = {}};
}

std::wstring command_line_of(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments) {
  std::wstring line = quote_argument(program.wstring());
  for (const auto& arg : arguments) line += L" " + quote_argument(win32::widen(arg));
  return line;
}

// This process's environment block with one more variable.
std::wstring environment_with(const std::wstring& name, const std::wstring& value) {
  std::wstring block;
  if (wchar_t* current = GetEnvironmentStringsW()) {
    for (const wchar_t* p = current; *p; p += wcslen(p) + 1) {
      const std::wstring entry(p);
      // Drops any existing entry with the same name, comparing name plus '=' without regard to
      // case, so the new value is the only one. E.g. name ABC drops abc=1 but keeps ABCD=1.
      if (_wcsnicmp(entry.c_str(), (name + L"=").c_str(), name.size() + 1) != 0) {
        block += entry + L'\0';
      }
    }
    FreeEnvironmentStringsW(current);
  }
  block += name + L"=" + value + L'\0';
  // The extra null ends the block, as a Windows environment block needs after its last entry.
  return block + L'\0';
}

// Shared through a shared_ptr between request_close and its worker thread, so it stays alive if
// the wait gives up before the walk finishes. done, guarded by mutex, signals that the walk is
// over.
struct CloseWindows {
  explicit CloseWindows(DWORD id) : pid(id) {}
  DWORD pid;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

BOOL CALLBACK post_close(HWND window, LPARAM data) {
  auto* job = reinterpret_cast<CloseWindows*>(data);  // NOLINT(performance-no-int-to-ptr)
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  // Posted rather than sent, so a hung target cannot block the walk. Returning TRUE keeps the
  // enumeration going over every window.
  if (owner == job->pid) PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

bool request_close(std::uint32_t pid) {
  // Opening with SYNCHRONIZE only checks that the process can be reached. false means it could not
  // be opened, and no close is tried.
  const Handle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process) return false;
  // The window walk runs on a thread of its own and is waited for a short while only: where it
  // stalls (seen under Wine without a display) the forced kill after the close wait still follows.
  auto job = std::make_shared<CloseWindows>(pid);
  start_daemon_thread("close-windows", [job] {
    EnumWindows(post_close, reinterpret_cast<LPARAM>(job.get()));
    std::lock_guard lock(job->mutex);
    job->done = true;
    job->finished.notify_all();
  });
  std::unique_lock lock(job->mutex);
  job->finished.wait_for(lock, std::chrono::seconds(2), [&] { return job->done; });
  // true means only that the close was asked for: the window walk may still be running, and the
  // target may ignore WM_CLOSE.
  return true;
}

bool force_kill(std::uint32_t pid) {
  const Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  return process && TerminateProcess(process.get(), 1);
}

LaunchOutcome launch_detached(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments,
                              const std::filesystem::path& working_dir) {
  return create_detached(program.wstring(), command_line_of(program, arguments),
                         working_dir.wstring(), nullptr);
}

LaunchOutcome launch_through_shell(const std::filesystem::path& program,
                                   const std::vector<std::string>& arguments) {
  // The path reaches cmd through a variable inside quotes: expanded once, so a % or & in the
  // path is never read as shell text.
  const std::wstring variable = L"KORVANE_LAUNCH_PROGRAM";
  // With /s, cmd strips the first and last quote after /c. For argument -v the line is cmd.exe /d
  // /s /c ""%KORVANE_LAUNCH_PROGRAM%" -v", which runs the quoted expanded path with -v. /d skips
  // AutoRun commands.
  std::wstring line = L"cmd.exe /d /s /c \"\"%" + variable + L"%\"";
  for (const auto& arg : arguments) line += L" " + quote_argument(win32::widen(arg));
  line += L"\"";
  std::wstring comspec(MAX_PATH, L'\0');
  // When ComSpec is unset the returned length is 0 and the string is empty, so create_detached
  // passes no application name and the cmd.exe at the start of the command line is found by
  // search.
  comspec.resize(GetEnvironmentVariableW(L"ComSpec", comspec.data(), MAX_PATH));
  const auto environment = environment_with(variable, program.wstring());
  return create_detached(comspec, line, L"", environment.c_str());
}

LaunchOutcome activate_packaged_app(const std::string& app_user_model_id,
                                    const std::string& arguments) {
  // Joins a single-threaded apartment for this call and leaves it only when this call's join
  // succeeded. A thread already in a different mode gets a failure here and carries on under its
  // existing COM state.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  LaunchOutcome outcome;
  IApplicationActivationManager* manager = nullptr;
  HRESULT hr =
      CoCreateInstance(CLSID_ApplicationActivationManager, nullptr, CLSCTX_LOCAL_SERVER,
                       IID_IApplicationActivationManager, reinterpret_cast<void**>(&manager));
  if (SUCCEEDED(hr)) {
    DWORD pid = 0;
    hr = manager->ActivateApplication(win32::widen(app_user_model_id).c_str(),
                                      win32::widen(arguments).c_str(), AO_NONE, &pid);
    manager->Release();
  }
  if (SUCCEEDED(hr)) {
    outcome.started = true;
  } else {
    outcome.access_denied = hr == E_ACCESSDENIED;
    // The HRESULT is shown as an unsigned decimal number.
    outcome.error = "HRESULT " + std::to_string(static_cast<unsigned long>(hr));
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return outcome;
}

std::optional<std::string> run_for_output(const std::string& program,
                                          const std::vector<std::string>& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  // Both ends are created inheritable, and the read end is then made non-inheritable, so the child
  // inherits only the write end.
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return std::nullopt;
  const Handle reader(read_end);
  Handle writer(write_end);
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  const auto nul = null_device();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul.get();
  startup.hStdOutput = write_end;
  startup.hStdError = nul.get();
  std::wstring line = quote_argument(win32::widen(program));
  for (const auto& arg : arguments) line += L" " + quote_argument(win32::widen(arg));
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info)) {
    return std::nullopt;
  }
  CloseHandle(info.hThread);
  const Handle process(info.hProcess);
  writer.reset();  // the child holds the only write end now: its exit ends the reads
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  // A non-zero exit code, or a failed read of it (code stays 1), discards the output.
  if (code != 0) return std::nullopt;
  return text;
}

}  // namespace korvane::platform
