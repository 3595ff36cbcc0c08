#include <sys/resource.h>
#include <sys/socket.h>

#include "platform/net.hpp"

namespace korvane::platform {

void prepare_listening_socket(std::uintptr_t native_socket) {
  // Linux refuses SO_REUSEADDR binds beside a socket that is listening or lacks the option,
  // so this lets only our own restarts past TIME_WAIT.
  const int on = 1;
  setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void allow_many_open_files() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t{65536} : limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace korvane::platform
