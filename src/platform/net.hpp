#pragma once

#include <cstdint>

namespace korvane::platform {

// Sets the address-reuse rule of a listening socket before it is bound: a restart binds at
// once despite connections of the last run in TIME_WAIT, and no other program may bind the
// same port beside us (SO_EXCLUSIVEADDRUSE on Windows, where SO_REUSEADDR would allow that).
void prepare_listening_socket(std::uintptr_t native_socket);

// Lifts the process's limit on open descriptors to the most it may have, so that the HTTP
// service reaches its own connection cap before the system's (Linux starts at 1,024).
void allow_many_open_files();

}  // namespace korvane::platform
