#include <fcntl.h>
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
  bytes.append(text).append(kLineEnd);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  std::size_t written = 0;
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

}  // namespace korvane::platform
