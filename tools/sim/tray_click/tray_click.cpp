// tray_click dashboard|tradingview|quit|taskbar: posts the tray menu's command (or the
// taskbar's "TaskbarCreated" announcement) to Korvane's hidden tray window, waiting up to 30 s
// for the window. Exit code 0 when posted, 1 when no window appeared, 2 for a bad command.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* command = argv[1];
  // The menu's entries, numbered from 1 in the order the tray shows them (3 is the separator).
  WPARAM entry = 0;
  if (std::strcmp(command, "dashboard") == 0) entry = 1;
  if (std::strcmp(command, "tradingview") == 0) entry = 2;
  if (std::strcmp(command, "quit") == 0) entry = 4;
  const bool taskbar = std::strcmp(command, "taskbar") == 0;
  if (entry == 0 && !taskbar) return 2;

  HWND window = nullptr;
  for (int i = 0; i < 300 && !window; ++i) {
    window = FindWindowW(L"KorvaneTrayWindow", nullptr);
    if (!window) Sleep(100);
  }
  if (!window) {
    std::puts("no tray window");
    return 1;
  }
  const BOOL posted = taskbar
                          ? PostMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0)
                          : PostMessageW(window, WM_COMMAND, MAKEWPARAM(entry, 0), 0);
  return posted ? 0 : 1;
}
