#include "platform/random.hpp"

#include <string_view>

namespace korvane::platform {

std::string random_token(std::size_t length) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes at or above the largest multiple of the alphabet's size are drawn again, so every
  // character is equally likely.
  constexpr unsigned kUsable = 256 / kAlphabet.size() * kAlphabet.size();
  std::string token;
  token.reserve(length);
  while (token.size() < length) {
    for (const char byte : random_bytes(length - token.size() + 8)) {
      const auto value = static_cast<unsigned char>(byte);
      if (value >= kUsable) continue;
      token.push_back(kAlphabet[value % kAlphabet.size()]);
      if (token.size() == length) break;
    }
  }
  return token;
}

}  // namespace korvane::platform
