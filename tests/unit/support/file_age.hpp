#pragma once

#include <chrono>
#include <filesystem>

#include "util/clock.hpp"

namespace korvane::testing_support {

// Sets a file's modification time to `seconds` before `now`.
inline void set_age(const std::filesystem::path& path, clock::TimePoint now, double seconds) {
  const auto when = now - std::chrono::duration_cast<clock::TimePoint::duration>(
                              std::chrono::duration<double>(seconds));
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

}  // namespace korvane::testing_support
