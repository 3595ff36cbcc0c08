#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::shell {

// One field of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string filename;  // "" for a plain field
  std::string content_type;
  std::string body;
};

// The fields of a multipart/form-data body, in order. Nothing when the content type names no
// boundary or the body is not well-formed (a missing closing delimiter included).
[[nodiscard]] std::optional<std::vector<FormPart>> parse_multipart(std::string_view content_type,
                                                                   std::string_view body);

}  // namespace korvane::shell
