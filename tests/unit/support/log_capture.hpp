/*
 * Registers a listener with the logging module while the object lives and removes it on
 * destruction. Each record reaching the listener is kept under a mutex, either for all loggers or
 * only the one named. The accessors copy the records under that lock. lines strips everything up
 * to and including "] LEVEL: ", and the count overloads match either text anywhere in the full
 * line or a level.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/logging.hpp"

namespace korvane::testing_support {

// Collects the log records written while it lives: every logger's, or one logger's.
class LogCapture {
 public:
  struct Line {
    logging::Level level;
    // The text after "] LEVEL: " when the line has it, otherwise the whole line.
    std::string message;  // the text after "LEVEL: "
  };

  LogCapture() { listen(); }
  explicit LogCapture(std::string logger) : logger_(std::move(logger)) { listen(); }
  // The destructor body runs before the members are destroyed, so the listener is removed while
  // the fields it writes still exist.
  ~LogCapture() { logging::remove_listener(id_); }
  // Copying is deleted because the listener captures this and would keep writing to the original.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<logging::Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<Line> lines() const {
    std::vector<Line> out;
    for (const auto& record : records()) {
      const std::string prefix = std::string(logging::level_name(record.level)) + ": ";
      // For level name N, a line "[x] N: done" yields "done". A line without "] N: " is kept
      // whole.
      const auto at = record.line.find("] " + prefix);
      out.push_back({record.level, at == std::string::npos
                                       ? record.line
                                       : record.line.substr(at + 2 + prefix.size())});
    }
    return out;
  }
  std::vector<std::string> messages(logging::Level level) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.level == level) out.push_back(line.message);
    }
    return out;
  }
  // Records whose line contains `text`.
  int count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(records_.begin(), records_.end(), [&](const auto& r) {
      return r.line.find(text) != std::string::npos;
    }));
  }
  int count(logging::Level level) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(records_.begin(), records_.end(),
                                          [&](const auto& r) { return r.level == level; }));
  }
  std::string all() const {
    std::string out;
    for (const auto& r : records()) out += r.line + "\n";
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  void listen() {
    id_ = logging::add_listener([this](const logging::Record& record) {
      // With no logger given, records from every logger are kept.
      if (logger_ && record.logger != *logger_) return;
      std::lock_guard lock(mutex_);
      records_.push_back(record);
    });
  }

  std::optional<std::string> logger_;
  int id_ = 0;
  mutable std::mutex mutex_;
  std::vector<logging::Record> records_;
};

}  // namespace korvane::testing_support
