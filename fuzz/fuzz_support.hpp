#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace korvane::fuzz {

// The input as text.
inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder for the files one target writes, kept for the whole run; credentials are sealed
// with a key file inside it, never the user's.
inline const std::filesystem::path& work_dir() {
  static testing_support::TempDir dir;
  static const bool keyed = [] {
    const auto xdg = dir / "xdg";
    std::filesystem::create_directories(xdg);
    ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    return true;
  }();
  (void)keyed;
  return dir.path();
}

// Ends the run with the finding: libFuzzer keeps the input that caused it.
[[noreturn]] inline void finding(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace korvane::fuzz
