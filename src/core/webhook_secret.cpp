/*
 * Delegates to platform::random_token with a fixed length of 32.
 */
#include "core/webhook_secret.hpp"

#include "platform/random.hpp"

namespace korvane {

std::string new_webhook_secret() {
  constexpr std::size_t kLength = 32;
  return platform::random_token(kLength);
}

}  // namespace korvane
