// Credentials at rest on Windows: the current user's data protection (DPAPI).
#include <windows.h>
// windows.h first: dpapi.h builds on it.
#include <dpapi.h>

// dpapi.h uses the types windows.h declares: keep it after.
#include <dpapi.h>

#include "platform/secrets.hpp"
#include "util/base64.hpp"

namespace korvane::platform {
namespace {

// Prefix that protect_secret puts on every value it produces; unprotect_secret refuses any value
// without it.
constexpr std::string_view kMarker = "dpapi:v1:";

}  // namespace

bool is_protected_secret(std::string_view stored) {
  return stored.starts_with(kMarker) || stored.starts_with("seal:v1:");
}

// Encrypts under the current user's DPAPI key, with prompts forbidden; a failure gives nullopt,
// not an exception.
std::optional<std::string> protect_secret(std::string_view plain) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"Korvane", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &out)) {
    return std::nullopt;
  }
  // The system allocates the output blob, so it is copied into a string before LocalFree releases
  // it.
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  // The stored form is the marker followed by base64 of the encrypted blob, so it stays printable
  // text.
  return std::string(kMarker) + base64::encode(bytes);
}

// A wrong prefix, bad base64, or a blob this user cannot decrypt each gives nullopt.
std::optional<std::string> unprotect_secret(std::string_view stored) {
  if (!stored.starts_with(kMarker)) return std::nullopt;
  auto bytes = base64::decode(stored.substr(kMarker.size()));
  if (!bytes) return std::nullopt;
  DATA_BLOB in{static_cast<DWORD>(bytes->size()), reinterpret_cast<BYTE*>(bytes->data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return std::nullopt;
  }
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return plain;
}

}  // namespace korvane::platform
