#pragma once

#include <optional>
#include <string_view>

namespace korvane::shell {

// A version read as a decimal number ("1.10" is 1.1; "1.1.1" is not a number); nullopt when the
// text is not a finite decimal number.
[[nodiscard]] std::optional<double> read_decimal_version(std::string_view text);

// True when both versions read as decimal numbers and the remote one is larger.
[[nodiscard]] bool is_newer(std::string_view remote, std::string_view local);

}  // namespace korvane::shell
