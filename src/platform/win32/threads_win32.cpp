#include <windows.h>

#include "platform/threads.hpp"
#include "platform/win32/wide.hpp"

namespace korvane::platform {

void set_current_thread_name(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607; look it up so older systems still run.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description) set_description(GetCurrentThread(), win32::widen(name).c_str());
}

void start_daemon_thread(const std::string& name, std::function<void()> work) {
  std::thread([name, work = std::move(work)] {
    set_current_thread_name(name);
    work();
  }).detach();
}

}  // namespace korvane::platform
