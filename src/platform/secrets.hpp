#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

// Per-user protection of stored credentials. The stored text is a marker plus Base64:
// "dpapi:v1:..." (Windows, the user's data protection) or "seal:v1:..." (elsewhere, sealed
// with a per-user key file). Protection is randomised: the same value gives a new text.

// nullopt when protection is not available (the caller must not store the value in clear).
[[nodiscard]] std::optional<std::string> protect_secret(std::string_view plain);

// nullopt when the text is protected but cannot be opened here (another user or machine).
[[nodiscard]] std::optional<std::string> unprotect_secret(std::string_view stored);

// True for a text that carries one of the markers.
bool is_protected_secret(std::string_view stored);

}  // namespace korvane::platform
