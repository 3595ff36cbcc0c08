#include <windows.h>
// windows.h first: shellapi.h builds on it.
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/desktop.hpp"
#include "platform/win32/console_win32.hpp"
#include "platform/win32/wide.hpp"

namespace korvane::platform {
namespace {

HANDLE termination_event() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// Whether the main thread waits for the request (headless); otherwise the tray holds it and the
// request runs the exit path from here.
std::atomic<bool> termination_awaited{false};

BOOL WINAPI on_console_control(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (!termination_awaited.load()) exit_now(0);
      SetEvent(termination_event());
      // For a close, Windows ends the process once this returns: give the quit path time.
      if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) Sleep(5000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

bool desktop_available() {
  return true;
}

void show_error_box(const std::string& title, const std::string& message, bool headless) {
  if (headless) {
    std::cerr << title << "\n" << message << std::endl;
    return;
  }
  // A hidden owner window lets the box appear before any other window exists.
  HWND owner = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  MessageBoxW(owner, win32::widen(message).c_str(), win32::widen(title).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
  if (owner) DestroyWindow(owner);
}

bool open_browser(const std::string& url) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", win32::widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;
}

void exit_now(int code) {
  prepare_exit();
  std::fflush(stdout);
  std::fflush(stderr);
  win32::restore_console_code_page();
  std::_Exit(code);
}

void hold_termination_requests() {
  termination_event();
  SetConsoleCtrlHandler(on_console_control, TRUE);
}

void wait_for_termination_request() {
  hold_termination_requests();
  termination_awaited = true;
  WaitForSingleObject(termination_event(), INFINITE);
}

}  // namespace korvane::platform
