#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::text {

// Case changes of ASCII letters only: symbols, level names and header names are ASCII, and
// other bytes (UTF-8) must pass unchanged.
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);

// `s` without the white space (space, tab, CR, LF, FF, VT) at either end.
std::string_view trim(std::string_view s);

// The 64-bit FNV-1a hash of `bytes`: a stable fingerprint (the same on every platform and run)
// for telling contents apart, not a defence against forgery.
std::uint64_t fnv1a64(std::string_view bytes);

// A whole file's bytes; nullopt when it cannot be opened or read.
[[nodiscard]] std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace korvane::text
