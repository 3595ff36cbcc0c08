#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::base64 {

std::string encode(std::string_view bytes);
// nullopt when the text is not standard Base64 (padding required).
[[nodiscard]] std::optional<std::string> decode(std::string_view text);

}  // namespace korvane::base64
