#pragma once

#include <cstddef>
#include <string>

namespace korvane::platform {

// `count` bytes from the operating system's random source (getrandom, BCryptGenRandom).
// Throws std::runtime_error when the source fails: a credential is never made from less.
std::string random_bytes(std::size_t count);

// `length` characters drawn evenly from A-Z, a-z and 0-9 with random_bytes: a credential that
// survives copying into a TradingView alert and a JSON text unescaped.
std::string random_token(std::size_t length);

}  // namespace korvane::platform
