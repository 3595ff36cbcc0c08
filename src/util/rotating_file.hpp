#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace korvane {

// An append-only text file moved aside as .1 (.1 -> .2 -> ..., the oldest dropped) before
// the write that would make it reach max_bytes. Writes are buffered until flush(). Not
// thread-safe: the log sink that owns it serialises writes.
class RotatingFile {
 public:
  RotatingFile(std::filesystem::path path, std::size_t max_bytes, int backups);
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  void write(std::string_view text);
  void flush();

 private:
  void open();
  void rotate();
  std::filesystem::path backup(int n) const;

  std::filesystem::path path_;
  std::size_t max_bytes_;
  int backups_;
  std::ofstream file_;
  std::size_t size_ = 0;
};

}  // namespace korvane
