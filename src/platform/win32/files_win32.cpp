#include <windows.h>

#include <random>
#include <system_error>

#include "platform/files.hpp"

namespace korvane::platform {
namespace {

std::system_error last_error(const std::string& what) {
  return std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw last_error("cannot replace " + to.string());
  }
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  auto tmp = path;
  tmp += ".tmp-" + std::to_string(random() % 100000000);
  HANDLE file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw last_error("cannot create " + tmp.string());
  DWORD written = 0;
  const BOOL ok = bytes.empty() || WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                                             &written, nullptr);
  CloseHandle(file);
  if (!ok || (!bytes.empty() && written != bytes.size())) {
    auto error = last_error("cannot write " + tmp.string());
    DeleteFileW(tmp.c_str());
    throw error;
  }
  try {
    replace_file(tmp, path);
  } catch (...) {
    DeleteFileW(tmp.c_str());
    throw;
  }
}

}  // namespace korvane::platform
