/*
 * Self-update support for systems other than Windows, where no update replaces files or runs
 * scripts: what remains reads this process's arguments from the kernel, holds an exclusive lock on
 * a file for the process's lifetime, and reads environment variables.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "platform/self_update.hpp"

namespace korvane::platform {

bool replaces_own_files() {
  return false;
}

std::vector<std::string> startup_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // cmdline holds NUL-terminated arguments: "prog\0-v\0" splits into "prog" and "-v", and dropping
  // the first leaves "-v".
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    arguments.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

void hold_open_unshared_until_exit(const std::filesystem::path& path) {
  // An exclusive advisory lock is the nearest thing; the descriptor is kept on purpose.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // errno is captured before close can change it; on success the descriptor is never closed, so
  // the lock lasts until the process ends.
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    throw std::system_error(error, std::generic_category(), path.string());
  }
}

void start_detached_script(
    const std::filesystem::path& /*script*/, const std::filesystem::path& /*working_dir*/,
    const std::vector<std::pair<std::string, std::string>>& /*environment*/) {
  throw std::runtime_error("batch scripts run on Windows only");
}

std::string environment_variable(const std::string& name) {
  const char* value =
      std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): read once at start
  return value ? value : "";
}

}  // namespace korvane::platform
