/*
 * Test helpers: a temporary folder removed on destruction, byte-exact file writing and reading,
 * setting a file's age, and a second kind of log capture. This capture listens to one named logger
 * and keeps each record as a "LEVEL: message" string. Lines are formed as records arrive, under a
 * mutex, and read back as copies.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/logging.hpp"

namespace korvane::test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    std::random_device random;
    // The counter keeps names apart within one process, and the random number keeps them apart
    // across processes that run at the same time.
    path_ = std::filesystem::temp_directory_path() /
            ("korvane-mt5-" + std::to_string(random()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error-code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  // Missing parent folders are created first so the write can open the file.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sets a file's modification time to `seconds` before `now`.
inline void set_age(const std::filesystem::path& path, clock::TimePoint now, double seconds) {
  // Fractional seconds are cast to the time point's own duration. from_sys then converts the
  // system-clock time to the file clock.
  const auto when = now - std::chrono::duration_cast<clock::TimePoint::duration>(
                              std::chrono::duration<double>(seconds));
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

// The log lines of one logger written while the object lives.
class LogCapture {
 public:
  explicit LogCapture(std::string logger) : logger_(std::move(logger)) {
    id_ = logging::add_listener([this](const logging::Record& record) {
      // Only records from exactly this logger are kept.
      if (record.logger != logger_) return;
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(logging::level_name(record.level)) + ": " +
                       message_of(record.line));
    });
  }
  ~LogCapture() { logging::remove_listener(id_); }

  // "LEVEL: message" lines.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int count(const std::string& part) const {
    int n = 0;
    for (const auto& line : lines()) n += line.find(part) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  static std::string message_of(const std::string& line) {
    // Cuts at the first ": ", so "[a] INFO: x: y" gives "x: y". A line with no ": " is kept whole.
    const auto colon = line.find(": ");
    return colon == std::string::npos ? line : line.substr(colon + 2);
  }
  std::string logger_;
  int id_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace korvane::test
