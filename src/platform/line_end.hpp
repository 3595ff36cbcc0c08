#pragma once

#include <filesystem>
#include <string_view>

namespace korvane::platform {

// The line end of text files that users open with the system's own tools (the trade log):
// CR LF on Windows, LF elsewhere.
extern const std::string_view kLineEnd;

// Opens `path` for appending (creating it when missing), writes `text` followed by kLineEnd in
// one write, and closes it. Throws std::system_error naming the failure.
void append_line(const std::filesystem::path& path, std::string_view text);

}  // namespace korvane::platform
