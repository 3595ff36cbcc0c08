/*
 * Lists running processes in two ways. list_processes walks a Toolhelp snapshot and adds each
 * process's full image path where the process can be opened; processes that ended during the walk
 * are recorded as errors instead. query_process_paths builds a WQL query on Win32_Process names
 * and runs it through run_wmi_query on a daemon thread, which hands results back through a shared,
 * mutex-guarded block. The caller gives up after the time-out while the thread may still finish
 * and drop its answer. COM objects are released through ComPtr, and each failure becomes an
 * exception carrying HRESULT text.
 */
#include <windows.h>
// windows.h first: the headers below rely on its types.
#include <oleauto.h>
#include <tlhelp32.h>
#include <wbemidl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/processes.hpp"
#include "platform/threads.hpp"
#include "platform/win32/wide.hpp"

namespace korvane::platform {
namespace {

std::string error_text(DWORD code) {
  return "error " + std::to_string(code);
}

// Formats the code as eight hex digits, e.g. "ExecQuery" with hr 0x1 gives "ExecQuery failed
// (0x00000001)".
std::string hresult_text(const char* what, HRESULT hr) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08lx", static_cast<unsigned long>(hr));
  return std::string(what) + " failed (" + buffer + ")";
}

// Deleter that calls Release once and skips null, so each ComPtr owns one reference.
template <class T>
struct ComRelease {
  void operator()(T* p) const {
    if (p) p->Release();
  }
};
template <class T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

// Runs the WQL query on the calling thread (which it joins to COM's multithreaded apartment).
std::vector<ProcessPath> run_wmi_query(const std::wstring& wql, DWORD step_timeout_ms) {
  // RPC_E_CHANGED_MODE means the thread already belongs to another apartment. The query then
  // proceeds, and Uninit undoes only a join that succeeded.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init) && init != RPC_E_CHANGED_MODE)
    throw std::runtime_error(hresult_text("CoInitializeEx", init));
  struct Uninit {
    bool active;
    ~Uninit() {
      if (active) CoUninitialize();
    }
  } uninit{SUCCEEDED(init)};

  IWbemLocator* raw_locator = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(&raw_locator));
  if (FAILED(hr)) throw std::runtime_error(hresult_text("WbemLocator", hr));
  ComPtr<IWbemLocator> locator(raw_locator);

  BSTR ns = SysAllocString(L"ROOT\\CIMV2");
  IWbemServices* raw_services = nullptr;
  hr = locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &raw_services);
  SysFreeString(ns);
  if (FAILED(hr)) throw std::runtime_error(hresult_text("ConnectServer", hr));
  ComPtr<IWbemServices> services(raw_services);
  // Sets call-level authentication and impersonation on the WMI proxy; its result is not checked.
  CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                    RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);

  BSTR language = SysAllocString(L"WQL");
  BSTR query = SysAllocString(wql.c_str());
  IEnumWbemClassObject* raw_rows = nullptr;
  // A forward-only enumeration that returns at once: rows arrive as Next asks for them, so
  // step_timeout_ms bounds each Next call rather than the whole query.
  hr = services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                           nullptr, &raw_rows);
  SysFreeString(language);
  SysFreeString(query);
  if (FAILED(hr)) throw std::runtime_error(hresult_text("ExecQuery", hr));
  ComPtr<IEnumWbemClassObject> rows(raw_rows);

  std::vector<ProcessPath> found;
  for (;;) {
    IWbemClassObject* raw_row = nullptr;
    ULONG returned = 0;
    // Asks for one row per call. WBEM_S_TIMEDOUT is a success code, so it is tested before FAILED,
    // and zero rows returned marks the end.
    hr = rows->Next(static_cast<LONG>(step_timeout_ms), 1, &raw_row, &returned);
    if (hr == WBEM_S_TIMEDOUT) throw std::runtime_error("the query timed out");
    if (FAILED(hr)) throw std::runtime_error(hresult_text("Next", hr));
    if (returned == 0) break;
    ComPtr<IWbemClassObject> row(raw_row);
    ProcessPath entry;
    VARIANT value;
    VariantInit(&value);
    if (SUCCEEDED(row->Get(L"ProcessId", 0, &value, nullptr, nullptr))) {
      // Both signed and unsigned 32-bit variants are read through ulVal; any other type leaves pid
      // unset.
      if (value.vt == VT_I4 || value.vt == VT_UI4)
        entry.pid = static_cast<std::uint32_t>(value.ulVal);
      VariantClear(&value);
    }
    if (SUCCEEDED(row->Get(L"ExecutablePath", 0, &value, nullptr, nullptr))) {
      if (value.vt == VT_BSTR && value.bstrVal)
        entry.executable_path = win32::narrow(value.bstrVal);
      VariantClear(&value);
    }
    // The row is kept even when neither property could be read.
    found.push_back(std::move(entry));
  }
  return found;
}

}  // namespace

std::uint32_t current_process_id() {
  return GetCurrentProcessId();
}

ProcessWalk list_processes() {
  ProcessWalk walk;
  // A failed snapshot returns the empty walk: examined 0, no processes and no errors.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return walk;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    ++walk.examined;
    ProcessEntry process;
    process.pid = entry.th32ProcessID;
    process.image_name = win32::narrow(entry.szExeFile);
    if (HANDLE handle =
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID)) {
      // 32768 wide characters covers the longest extended-length path. size is passed in and out,
      // so the string shrinks to the written length.
      std::wstring path(32768, L'\0');
      auto size = static_cast<DWORD>(path.size());
      if (QueryFullProcessImageNameW(handle, 0, path.data(), &size)) {
        path.resize(size);
        process.executable_path = win32::narrow(path);
      }
      CloseHandle(handle);
    } else {
      const DWORD code = GetLastError();
      // ERROR_INVALID_PARAMETER: the process ended after the snapshot was taken.
      if (code == ERROR_INVALID_PARAMETER) {
        walk.access_errors.push_back("process " + std::to_string(process.pid) + " ended (" +
                                     error_text(code) + ")");
        continue;
      }
    }
    walk.processes.push_back(std::move(process));
  }
  CloseHandle(snapshot);
  return walk;
}

std::optional<std::vector<ProcessPath>> query_process_paths(
    const std::vector<std::string>& name_patterns, std::chrono::milliseconds timeout) {
  std::wstring wql = L"SELECT ProcessId, ExecutablePath FROM Win32_Process";
  // Patterns are joined as OR'ed LIKE tests, with each quote and backslash escaped by a backslash.
  // E.g. a%.exe and b.exe give WHERE Name LIKE 'a%.exe' OR Name LIKE 'b.exe'. With no patterns
  // there is no WHERE clause, so every process is returned.
  for (std::size_t i = 0; i < name_patterns.size(); ++i) {
    std::wstring pattern = win32::widen(name_patterns[i]);
    std::wstring quoted;
    for (wchar_t c : pattern) {
      if (c == L'\'' || c == L'\\') quoted += L'\\';
      quoted += c;
    }
    wql += (i == 0 ? L" WHERE Name LIKE '" : L" OR Name LIKE '") + quoted + L"'";
  }

  // WMI can stall (a busy or broken service); the query runs on a thread of its own so the
  // caller waits no longer than `timeout`. A late answer is dropped with the shared state.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::vector<ProcessPath> rows;
    std::string error;
  };
  auto shared = std::make_shared<Shared>();
  // The same time-out bounds each Next call in the worker and the caller's whole wait.
  const auto step_ms = static_cast<DWORD>(timeout.count());
  start_daemon_thread("wmi-query", [shared, wql, step_ms] {
    std::vector<ProcessPath> rows;
    std::string error;
    try {
      rows = run_wmi_query(wql, step_ms);
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::lock_guard lock(shared->mutex);
    shared->rows = std::move(rows);
    shared->error = std::move(error);
    shared->done = true;
    shared->done_cv.notify_all();
  });

  std::unique_lock lock(shared->mutex);
  // On a time-out the worker is left running, and shared keeps its state alive until the worker
  // ends. The message shows whole seconds, so 1500 ms reads as 1 s.
  if (!shared->done_cv.wait_for(lock, timeout, [&] { return shared->done; })) {
    throw std::runtime_error("no answer within " + std::to_string(timeout.count() / 1000) + " s");
  }
  if (!shared->error.empty()) throw std::runtime_error(shared->error);
  // An error text from the worker is rethrown here on the caller's thread, since the worker's
  // exception was caught and stored as text.
  return std::move(shared->rows);
}

}  // namespace korvane::platform
