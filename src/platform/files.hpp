#pragma once

#include <filesystem>
#include <string_view>

namespace korvane::platform {

// Moves `from` over `to`, replacing it in one step (both in the same folder).
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `bytes` to a temporary file beside `path`, flushes it and renames it over `path`:
// readers see the old text or the new one, never a part. Throws std::system_error.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvane::platform
