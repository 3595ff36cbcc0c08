#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace korvane::platform {

// Moves `from` over `to`, replacing it in one step (both in the same folder). On Windows a file
// that another program holds open is waited for briefly (250 ms) before the move fails.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `bytes` to a temporary file beside `path`, flushes it and renames it over `path`:
// readers see the old text or the new one, never a part. Throws std::system_error.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Rewrites `path` in place (created when missing): the bytes go over the old text from offset 0
// and the file is then cut to their length. Unlike an emptying open or a rename, this forces no
// write-back on ext4 and the file is never seen empty; a reader can meet the new text followed
// by the tail of the old one until the cut. Throws std::system_error.
void overwrite_in_place(const std::filesystem::path& path, std::string_view bytes);

// Creates `path` when missing and lets only its owner read or write it (an existing file loses
// every other access too): for files that hold what nobody else may read. Posix: mode 0600;
// Windows: a protected access list granting the owner alone. Throws std::system_error.
void make_owner_only_file(const std::filesystem::path& path);

// A file's modification time at the file system's full precision (the standard library's
// reader keeps only whole seconds on Windows); nullopt when it cannot be read.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> file_modified_time(
    const std::filesystem::path& path);

// What one look at a file tells of its content without reading it: a different size or
// modification time means it changed (the reverse needs care: see ConfigStore).
struct FileStamp {
  std::uintmax_t size = 0;
  std::chrono::system_clock::time_point modified;
  bool operator==(const FileStamp&) const = default;
};

// One look (a single stat); nullopt when the file is missing or cannot be looked at.
[[nodiscard]] std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace korvane::platform
