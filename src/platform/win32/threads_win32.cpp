#include <windows.h>

#include <process.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/threads.hpp"
#include "platform/win32/wide.hpp"

namespace korvane::platform {

namespace {

struct DaemonStart {
  std::string name;
  std::function<void()> work;
};

// noexcept: a failure that escapes the work ends the process, as it would on a std::thread.
void run_daemon(DaemonStart& start) noexcept {
  set_current_thread_name(start.name);
  start.work();
}

unsigned __stdcall daemon_entry(void* argument) {
  const std::unique_ptr<DaemonStart> start(static_cast<DaemonStart*>(argument));
  run_daemon(*start);
  return 0;
}

}  // namespace

void set_current_thread_name(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607; look it up so older systems still run.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description) set_description(GetCurrentThread(), win32::widen(name).c_str());
}

void start_daemon_thread(const std::string& name, std::function<void()> work) {
  // A native thread, not std::thread + detach(): the toolchain's pthread layer (winpthreads)
  // recycles the record of a thread detached after it has returned while that thread is still
  // exiting, and the exit then wipes the record of the next thread started. That thread runs
  // nothing, spins for ever on its thread-local storage lock or crashes: a connection nobody
  // answers, an NT8 sender that never sends. Short threads started back to back (one per
  // connection or NT8 order) hit it.
  auto start = std::make_unique<DaemonStart>(DaemonStart{name, std::move(work)});
  const auto handle = _beginthreadex(nullptr, 0, daemon_entry, start.get(), 0, nullptr);
  if (handle == 0) throw std::system_error(errno, std::generic_category(), "_beginthreadex");
  static_cast<void>(start.release());  // the thread owns it now
  // _beginthreadex answers the thread's handle as an integer.
  CloseHandle(reinterpret_cast<HANDLE>(handle));  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace korvane::platform
