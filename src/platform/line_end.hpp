#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace korvane::platform {

// The line end of text files that users open with the system's own tools (the trade log):
// CR LF on Windows, LF elsewhere.
extern const std::string_view kLineEnd;

// Opens `path` for appending (creating it when missing), writes `text` followed by kLineEnd in
// one write, and closes it. Throws std::system_error naming the failure.
void append_line(const std::filesystem::path& path, std::string_view text);

// A file kept open for appending lines, each written with one call. Throws std::system_error
// naming the failure.
class AppendFile {
 public:
  // Opens `path` for appending, creating it when missing.
  explicit AppendFile(const std::filesystem::path& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `text` followed by kLineEnd at the end of the file, in one write.
  void append_line(std::string_view text);

  // False once the path names another file than the open one, or none (moved or deleted
  // meanwhile): lines written now would reach no one who looks at the path.
  bool still_at_path() const;

 private:
  std::filesystem::path path_;
  std::intptr_t handle_;                         // a descriptor, or a Windows handle
  [[maybe_unused]] std::uint64_t identity_ = 0;  // the file's inode (unused on Windows)
};

}  // namespace korvane::platform
