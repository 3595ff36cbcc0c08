#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::shell {

// Limits on what one update package may unpack to.
struct PackageLimits {
  std::size_t max_members = 4096;
  std::uint64_t max_total_size = std::uint64_t{512} * 1024 * 1024;
};

// Why a member name may not be unpacked into the installation, or nullopt when it may: absolute
// names, drives, "." and ".." parts, device names, names Windows would change (trailing dots or
// spaces, reserved characters), and what belongs to the user or to the update itself (Config/,
// Log/, logs/, open_positions.json, the updater's own files).
[[nodiscard]] std::optional<std::string> member_refusal(std::string_view name);

// Checks every member of the ZIP package first (names, duplicates, counts, sizes) and only then
// unpacks it into `target` (emptied first). Throws UpdateRefused or ZipError; when a check
// fails nothing is written.
void extract_update_package(std::string_view package, const std::filesystem::path& target,
                            const PackageLimits& limits = {});

}  // namespace korvane::shell
