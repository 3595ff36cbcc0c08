#include <winsock2.h>

#include "platform/net.hpp"

namespace korvane::platform {

void prepare_listening_socket(std::uintptr_t native_socket) {
  // Windows binds past TIME_WAIT by default; SO_EXCLUSIVEADDRUSE keeps other programs from
  // binding the same port on a more specific address.
  const BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&on), sizeof on);
}

// Windows sockets have no per-process descriptor limit of this kind.
void allow_many_open_files() {}

}  // namespace korvane::platform
