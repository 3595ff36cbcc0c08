/*
 * Appends whole lines, ended by LF, to files. The free append_line opens, writes and closes the
 * file on every call. AppendFile keeps one descriptor open and remembers the file's inode, so
 * still_at_path can tell when the path now names another file or none. Both open with O_APPEND, so
 * each write lands at the current end even when others write to the same file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/line_end.hpp"

namespace korvane::platform {

extern const std::string_view kLineEnd = "\n";

void append_line(const std::filesystem::path& path, std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + kLineEnd.size());
  // Text and line end go into one buffer, so a single write usually carries the whole line.
  bytes.append(text).append(kLineEnd);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  std::size_t written = 0;
  // Resumes after a partial write and retries when interrupted by EINTR.
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::system_error error(errno, std::generic_category(), "cannot write " + path.string());
      ::close(fd);
      throw error;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot close " + path.string());
  }
}

namespace {

std::string with_line_end(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + kLineEnd.size());
  bytes.append(text).append(kLineEnd);
  return bytes;
}

}  // namespace

AppendFile::AppendFile(const std::filesystem::path& path)
    : path_(path), handle_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
  if (handle_ < 0)
    throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  struct stat info {};
  // When fstat fails, identity_ stays 0.
  if (::fstat(static_cast<int>(handle_), &info) == 0)
    identity_ = static_cast<std::uint64_t>(info.st_ino);
}

AppendFile::~AppendFile() {
  ::close(static_cast<int>(handle_));
}

void AppendFile::append_line(std::string_view text) {
  const std::string bytes = with_line_end(text);
  const int fd = static_cast<int>(handle_);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Throws with the descriptor still open; the destructor closes it.
      throw std::system_error(errno, std::generic_category(), "cannot write " + path_.string());
    }
    written += static_cast<std::size_t>(n);
  }
}

bool AppendFile::still_at_path() const {
  struct stat info {};
  // False when stat fails, as for a deleted file, or when the inode differs, as after a rename
  // followed by a new file at the same path; the device is not compared.
  return ::stat(path_.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_ino) == identity_;
}

}  // namespace korvane::platform
