/*
 * Appends log text to one file and moves the file into numbered backups when it grows too large.
 * open() learns the file's current size when the file is opened. write() rotates first when
 * needed, then appends and adds to that count, so the size is tracked without asking the file
 * system again.
 */
#include "util/rotating_file.hpp"

#include <stdexcept>
#include <string>

namespace korvane {

RotatingFile::RotatingFile(std::filesystem::path path, std::size_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
  open();
  if (!file_.is_open()) throw std::runtime_error("cannot open log file " + path_.string());
}

void RotatingFile::open() {
  file_.open(path_, std::ios::binary | std::ios::app);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  size_ = ec ? 0 : static_cast<std::size_t>(size);
}

std::filesystem::path RotatingFile::backup(int n) const {
  auto p = path_;
  p += "." + std::to_string(n);
  return p;
}

void RotatingFile::rotate() {
  file_.close();
  std::error_code ec;
  std::filesystem::remove(backup(backups_), ec);
  // Backups shift from the highest number down, so none is overwritten before it has moved: with 3
  // backups, .2 goes to .3, then .1 goes to .2.
  for (int n = backups_ - 1; n >= 1; --n) {
    if (std::filesystem::exists(backup(n), ec)) {
      std::filesystem::rename(backup(n), backup(n + 1), ec);
    }
  }
  std::filesystem::rename(path_, backup(1), ec);
  open();  // on failure the console and the ring still carry the lines
}

void RotatingFile::write(std::string_view text) {
  // An empty file never rotates, so a single write longer than max_bytes still lands. At size 90
  // with a limit of 100, a 10-byte write rotates first.
  if (size_ > 0 && size_ + text.size() >= max_bytes_) rotate();
  if (!file_.is_open()) return;
  file_.write(text.data(), static_cast<std::streamsize>(text.size()));
  size_ += text.size();
}

void RotatingFile::flush() {
  if (file_.is_open()) file_.flush();
}

}  // namespace korvane
