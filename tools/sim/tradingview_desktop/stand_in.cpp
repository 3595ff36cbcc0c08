// Stands in for TradingView Desktop in the launcher's tests. Each start appends a line to
// "record.txt" beside the executable: "start <cwd>|<arguments>"; a WM_CLOSE adds "close". With
// --remote-debugging-port=N it listens on 127.0.0.1:N after the delay written in
// "delay_ms.txt" beside it (none: at once). It keeps a hidden top-level window, as the real app
// keeps its main window, and ends on WM_CLOSE.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::wstring folder_of_exe() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring text(path, n);
  return text.substr(0, text.find_last_of(L"\\/"));
}

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

void record(const std::string& line) {
  std::ofstream(std::filesystem::path(folder_of_exe() + L"\\record.txt"), std::ios::app)
      << line << "\n";
}

DWORD WINAPI listen_on_port(LPVOID param) {
  const int port = static_cast<int>(reinterpret_cast<INT_PTR>(param));
  int delay = 0;
  std::ifstream(std::filesystem::path(folder_of_exe() + L"\\delay_ms.txt")) >> delay;
  Sleep(static_cast<DWORD>(delay));
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 8) != 0) {
    record("listen failed");
    return 1;
  }
  record("listening");
  for (;;) {
    SOCKET client = accept(s, nullptr, nullptr);
    if (client == INVALID_SOCKET) break;
    closesocket(client);
  }
  return 0;
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_CLOSE) {
    record("close");
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  wchar_t cwd[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::wstring args;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    args += (i > 1 ? L" " : L"") + arg;
    const std::wstring prefix = L"--remote-debugging-port=";
    if (arg.rfind(prefix, 0) == 0) port = _wtoi(arg.c_str() + prefix.size());
  }
  record("start " + utf8(std::wstring(cwd, n)) + "|" + utf8(args));

  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"TradingViewStandIn";
  RegisterClassW(&window_class);
  CreateWindowExW(0, L"TradingViewStandIn", L"TradingView", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                  nullptr, nullptr, instance, nullptr);
  if (port > 0) {
    CreateThread(nullptr, 0, listen_on_port, reinterpret_cast<LPVOID>(static_cast<INT_PTR>(port)),
                 0, nullptr);
  }
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
