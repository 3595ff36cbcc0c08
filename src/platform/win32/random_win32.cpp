/*
 * Fills a string of the requested length with bytes from the system-preferred generator through
 * BCryptGenRandom, and throws instead of returning when the count is too large or the source
 * fails.
 */
#include <windows.h>
// windows.h first: bcrypt.h uses its types.
#include <bcrypt.h>

#include <limits>
#include <stdexcept>

#include "platform/random.hpp"

namespace korvane::platform {

std::string random_bytes(std::size_t count) {
  // BCryptGenRandom takes a ULONG length, so a larger count would be cut short by the cast below.
  if (count > std::numeric_limits<ULONG>::max()) throw std::runtime_error("too many random bytes");
  std::string bytes(count, '\0');
  const NTSTATUS status =
      BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(count),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) throw std::runtime_error("the system's random source failed");
  return bytes;
}

}  // namespace korvane::platform
