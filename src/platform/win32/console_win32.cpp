#include <windows.h>

#include <io.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/console.hpp"
#include "platform/win32/console_win32.hpp"

namespace korvane::platform {
namespace {

// The code page the starter's console had before this process wrote UTF-8 to it; 0: untouched.
std::atomic<UINT> joined_console_code_page{0};

StreamTarget target_of(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return StreamTarget::none;
  switch (GetFileType(handle)) {
    case FILE_TYPE_DISK:
    case FILE_TYPE_PIPE:
      return StreamTarget::redirected;
    case FILE_TYPE_CHAR: {
      // A console, or a device such as NUL that the starter chose.
      DWORD mode = 0;
      return GetConsoleMode(handle, &mode) ? StreamTarget::console : StreamTarget::redirected;
    }
    default:
      return StreamTarget::none;
  }
}

// Points the C stream (and the handle GetStdHandle answers) at the console.
void reopen_on_console(FILE* stream, DWORD which) {
  FILE* reopened = nullptr;
  if (_wfreopen_s(&reopened, L"CONOUT$", L"w", stream) != 0 || !reopened) return;
  std::setvbuf(stream, nullptr, _IONBF, 0);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the C runtime hands the handle as an integer
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (handle != INVALID_HANDLE_VALUE) SetStdHandle(which, handle);
}

}  // namespace

void connect_console(bool console_requested) {
  if (GetConsoleWindow() != nullptr) return;  // a console program: the console is there already
  const auto plan =
      plan_console(target_of(STD_OUTPUT_HANDLE), target_of(STD_ERROR_HANDLE), console_requested);
  bool connected = false;
  if (plan.open_own) {
    connected = AllocConsole() != FALSE;
  } else if (plan.attach_parent) {
    connected = AttachConsole(ATTACH_PARENT_PROCESS) != FALSE;
    // The starter's console gets its code page back when this process ends.
    if (connected) {
      joined_console_code_page = GetConsoleOutputCP();
      std::atexit(win32::restore_console_code_page);
    }
  }
  if (!connected) return;
  // The log and the messages are UTF-8 ("ção", pictographs).
  SetConsoleOutputCP(CP_UTF8);
  if (plan.reopen_output) reopen_on_console(stdout, STD_OUTPUT_HANDLE);
  if (plan.reopen_error) reopen_on_console(stderr, STD_ERROR_HANDLE);
}

namespace win32 {

void restore_console_code_page() {
  const UINT previous = joined_console_code_page.exchange(0);
  if (previous != 0) SetConsoleOutputCP(previous);
}

}  // namespace win32
}  // namespace korvane::platform
