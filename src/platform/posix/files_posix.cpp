/*
 * File writes and file queries on POSIX descriptors. write_file_atomic writes a temporary file
 * beside the target and renames it over, so a reader sees either the old or the new content whole.
 * overwrite_in_place rewrites the existing file in place instead. make_owner_only_file creates a
 * file, or restricts an existing one, to mode 0600. Failures throw std::system_error built from
 * errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "platform/files.hpp"

namespace korvane::platform {
namespace {

// Reads errno at the moment of the call, so callers build the error before close or unlink can
// change it.
std::system_error errno_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  auto tmp = path;
  // The suffix is a number below 100000000, e.g. trades.json becomes trades.json.tmp-4821337; a
  // name in the same folder keeps the later rename on one filesystem.
  tmp += ".tmp-" + std::to_string(random() % 100000000);
  return tmp;
}

}  // namespace

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::rename(from, to);
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  const auto tmp = temporary_beside(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw errno_error("cannot create " + tmp.string());
  std::size_t written = 0;
  // write may write less than asked or be interrupted, so the loop resumes at the first unwritten
  // byte and retries on EINTR.
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = errno_error("cannot write " + tmp.string());
      ::close(fd);
      ::unlink(tmp.c_str());
      throw error;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    auto error = errno_error("cannot close " + tmp.string());
    ::unlink(tmp.c_str());
    throw error;
  }
  std::error_code ec;
  // rename replaces an existing target in one step.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp);
    throw std::system_error(ec, "cannot replace " + path.string());
  }
}

void make_owner_only_file(const std::filesystem::path& path) {
  // O_APPEND without O_TRUNC keeps any content the file already has.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw errno_error("cannot create " + path.string());
  const bool restricted = ::fchmod(fd, 0600) == 0;  // the mode above binds new files only
  auto error = errno_error("cannot restrict " + path.string());
  ::close(fd);
  if (!restricted) throw error;
}

void overwrite_in_place(const std::filesystem::path& path, std::string_view bytes) {
  // There is no O_TRUNC and no rename, so the file keeps its inode, and other links and open
  // handles see the new bytes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw errno_error("cannot open " + path.string());
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto n =
        ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = errno_error("cannot write " + path.string());
      ::close(fd);
      throw error;
    }
    written += static_cast<std::size_t>(n);
  }
  // Cuts away what remains of a longer old content: with 100 old bytes and 60 new ones, bytes 60
  // to 99 are dropped.
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
    auto error = errno_error("cannot cut " + path.string());
    ::close(fd);
    throw error;
  }
  if (::close(fd) != 0) throw errno_error("cannot close " + path.string());
}

namespace {

std::chrono::system_clock::time_point modified_of(const struct stat& info) {
  // Seconds and nanoseconds of the modification time, cast to the system clock's resolution.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> file_modified_time(
    const std::filesystem::path& path) {
  struct stat info {};
  // Any stat failure, a missing file included, gives nullopt; stat follows symbolic links.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return modified_of(info);
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uintmax_t>(info.st_size), modified_of(info)};
}

}  // namespace korvane::platform
