#include <windows.h>
// sddl.h builds on the types windows.h declares.
#include <sddl.h>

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
  // A file someone reads (a virus scanner, an editor, the dashboard's download) cannot be
  // replaced until they let go: readers hold it for moments, so the move is tried again for up
  // to 250 ms before it counts as failed.
  constexpr int kTries = 26;
  constexpr DWORD kPauseMs = 10;
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return;
    }
    const DWORD error = GetLastError();
    const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
                      error == ERROR_LOCK_VIOLATION;
    if (!held || attempt == kTries) throw last_error("cannot replace " + to.string());
    Sleep(kPauseMs);
  }
}

void make_owner_only_file(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw last_error("cannot create " + path.string());
  CloseHandle(file);
  // Protected (nothing inherited from the folder), full access for the owner alone.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    throw last_error("cannot restrict " + path.string());
  }
  const BOOL restricted = SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor);
  auto error = last_error("cannot restrict " + path.string());
  LocalFree(descriptor);
  if (!restricted) throw error;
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

void overwrite_in_place(const std::filesystem::path& path, std::string_view bytes) {
  // Readers (the EA) may hold the file open; share everything so neither side fails.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw last_error("cannot open " + path.string());
  DWORD written = 0;
  BOOL ok = bytes.empty() ||
            WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  if (ok && !bytes.empty() && written != bytes.size()) {
    SetLastError(ERROR_WRITE_FAULT);
    ok = FALSE;
  }
  if (!ok) {
    auto error = last_error("cannot write " + path.string());
    CloseHandle(file);
    throw error;
  }
  // The position is now at the end of the new text: cut the file there.
  if (!SetEndOfFile(file)) {
    auto error = last_error("cannot cut " + path.string());
    CloseHandle(file);
    throw error;
  }
  CloseHandle(file);
}

namespace {

std::chrono::system_clock::time_point modified_of(const WIN32_FILE_ATTRIBUTE_DATA& data) {
  // FILETIME counts 100 ns steps from 1601-01-01; the Unix epoch is 11644473600 s later.
  const auto ticks = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                     data.ftLastWriteTime.dwLowDateTime;
  const auto since_unix =
      std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(ticks - 116444736000000000LL);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_unix));
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> file_modified_time(
    const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return modified_of(data);
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  const auto size = (static_cast<std::uintmax_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return FileStamp{size, modified_of(data)};
}

}  // namespace korvane::platform
