/*
 * Reads a version string as one finite decimal number, after trimming blanks and one leading plus,
 * and compares two such readings; if either text fails to read, is_newer answers false.
 */
#include "shell/update_version.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

namespace korvane::shell {
namespace {

bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::optional<double> read_decimal_version(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Only digits, one point, a sign and an exponent: "inf", "nan" and hex forms are no versions.
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+' &&
        c != 'e' && c != 'E') {
      return std::nullopt;
    }
  }
  double value = 0;
  const auto* const end = text.data() + text.size();
  // from_chars accepts no leading '+', hence the strip above; for "1.1.1" it stops at the second
  // point, so stop differs from end and the text is refused, and "1e400" fails with an
  // out-of-range error.
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool is_newer(std::string_view remote, std::string_view local) {
  const auto remote_number = read_decimal_version(remote);
  const auto local_number = read_decimal_version(local);
  return remote_number && local_number && *remote_number > *local_number;
}

}  // namespace korvane::shell
