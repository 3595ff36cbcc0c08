#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "util/logging.hpp"

namespace korvane::testing_support {

// Collects every log record written while it lives.
class LogCapture {
 public:
  LogCapture() {
    id_ = logging::add_listener([this](const logging::Record& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { logging::remove_listener(id_); }

  std::vector<logging::Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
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
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& r : records_) out += r.line + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<logging::Record> records_;
  int id_;
};

}  // namespace korvane::testing_support
