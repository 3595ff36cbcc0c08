// tray_click dashboard|tradingview|install|autostart|quit|taskbar|close|endsession: posts the tray
// menu's command (or the taskbar's "TaskbarCreated" announcement) to Korvane's hidden tray window,
// waiting up to 30 s for the window. Exit code 0 when posted, 1 when no window appeared, 2 for a
// bad command.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* command = argv[1];
  // The menu's entries, numbered from 1 in the order the tray shows them (5 is the separator).
  WPARAM entry = 0;
  if (std::strcmp(command, "dashboard") == 0) entry = 1;
  if (std::strcmp(command, "tradingview") == 0) entry = 2;
  if (std::strcmp(command, "install") == 0) entry = 3;
  if (std::strcmp(command, "autostart") == 0) entry = 4;
  if (std::strcmp(command, "quit") == 0) entry = 6;
  const bool taskbar = std::strcmp(command, "taskbar") == 0;
  // What taskkill without /f and Windows's log-off send to a top-level window.
  const bool close = std::strcmp(command, "close") == 0;
  const bool end_session = std::strcmp(command, "endsession") == 0;
  if (entry == 0 && !taskbar && !close && !end_session) return 2;

  HWND window = nullptr;
  for (int i = 0; i < 300 && !window; ++i) {
    window = FindWindowW(L"KorvaneTrayWindow", nullptr);
    if (!window) Sleep(100);
  }
  if (!window) {
    std::puts("no tray window");
    return 1;
  }
  if (end_session) {
    // Windows asks first, then tells; the window must have flushed when the second returns.
    SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    return 0;
  }
  BOOL posted = FALSE;
  if (taskbar) {
    posted = PostMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  } else if (close) {
    posted = PostMessageW(window, WM_CLOSE, 0, 0);
  } else {
    posted = PostMessageW(window, WM_COMMAND, MAKEWPARAM(entry, 0), 0);
  }
  return posted ? 0 : 1;
}
