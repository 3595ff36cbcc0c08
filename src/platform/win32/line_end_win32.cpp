#include <windows.h>

#include <string>
#include <system_error>

#include "platform/line_end.hpp"

namespace korvane::platform {

extern const std::string_view kLineEnd = "\r\n";

namespace {

std::string utf8_name(const std::filesystem::path& path) {
  const auto u8 = path.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

}  // namespace

void append_line(const std::filesystem::path& path, std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + kLineEnd.size());
  bytes.append(text).append(kLineEnd);
  // FILE_APPEND_DATA alone: every write lands at the current end of the file.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot open " + utf8_name(path));
  }
  DWORD written = 0;
  const BOOL ok =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok || written != bytes.size()) {
    throw std::system_error(static_cast<int>(ok ? ERROR_WRITE_FAULT : error),
                            std::system_category(), "cannot write " + utf8_name(path));
  }
}

AppendFile::AppendFile(const std::filesystem::path& path) : path_(path) {
  // FILE_APPEND_DATA alone: every write lands at the current end of the file. Without
  // FILE_SHARE_DELETE the file cannot be moved or deleted while it is open.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "cannot open " + utf8_name(path));
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

AppendFile::~AppendFile() {
  CloseHandle(reinterpret_cast<HANDLE>(handle_));  // NOLINT(performance-no-int-to-ptr)
}

void AppendFile::append_line(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + kLineEnd.size());
  bytes.append(text).append(kLineEnd);
  DWORD written = 0;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle is kept as an integer in the header
  const BOOL ok = WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(),
                            static_cast<DWORD>(bytes.size()), &written, nullptr);
  if (!ok || written != bytes.size()) {
    throw std::system_error(static_cast<int>(ok ? ERROR_WRITE_FAULT : GetLastError()),
                            std::system_category(), "cannot write " + utf8_name(path_));
  }
}

bool AppendFile::still_at_path() const {
  return true;  // the open handle keeps the file where it is
}

}  // namespace korvane::platform
