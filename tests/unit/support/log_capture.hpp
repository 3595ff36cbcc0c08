#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "util/logging.hpp"

namespace korvane::testing_support {

// Collects the messages one logger writes while it lives.
class LogCapture {
 public:
  struct Line {
    logging::Level level;
    std::string message;  // the text after "LEVEL: "
  };

  explicit LogCapture(std::string logger) : logger_(std::move(logger)) {
    id_ = logging::add_listener([this](const logging::Record& record) {
      if (record.logger != logger_) return;
      const std::string prefix = std::string(logging::level_name(record.level)) + ": ";
      const auto at = record.line.find("] " + prefix);
      std::lock_guard lock(mutex_);
      lines_.push_back({record.level, at == std::string::npos
                                          ? record.line
                                          : record.line.substr(at + 2 + prefix.size())});
    });
  }
  ~LogCapture() { logging::remove_listener(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages(logging::Level level) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.level == level) out.push_back(line.message);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::string logger_;
  int id_ = 0;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace korvane::testing_support
