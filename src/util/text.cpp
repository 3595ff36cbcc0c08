/*
 * Small byte-level string helpers: ASCII case changes, trimming, a 64-bit hash and a whole-file
 * read.
 */
#include "util/text.hpp"

#include <fstream>
#include <iterator>

namespace korvane::text {

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // The result is a view into `s` and lives only as long as that text. Input that is all blanks
  // gives an empty view.
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 1469598103934665603ull;
  for (const char c : bytes) {
    // Each byte is folded in as unsigned, so bytes above 0x7F hash the same whether char is signed
    // or not.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A stream error during the read gives nullopt, while an empty file gives an empty string.
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace korvane::text
