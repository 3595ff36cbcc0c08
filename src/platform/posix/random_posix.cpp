/*
 * Fills a string of the asked size from getrandom, looping because one call may return fewer bytes
 * than asked or be cut short by a signal.
 */
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "platform/random.hpp"

namespace korvane::platform {

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const auto got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      // A signal interrupted the call before any bytes came, so asking again loses nothing.
      if (errno == EINTR) continue;
      throw std::runtime_error("the system's random source failed");
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace korvane::platform
