#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

// Paths as UTF-8 text for log lines and messages, on every platform (path::string() uses the
// ANSI code page on Windows and fails on names outside it).
inline std::string path_text(const std::filesystem::path& path) {
  const auto u8 = path.u8string();
  return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

// A path from UTF-8 text (a file name read from a setting or a file).
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace korvane
