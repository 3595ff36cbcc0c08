#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace korvane::shell {

// The newest version the update check last saw ("" while unknown), for the dashboard.
class LatestVersion {
 public:
  void set(std::string version) {
    const std::scoped_lock lock(mutex_);
    version_ = std::move(version);
  }
  [[nodiscard]] std::string get() const {
    const std::scoped_lock lock(mutex_);
    return version_;
  }

 private:
  mutable std::mutex mutex_;
  std::string version_;
};

}  // namespace korvane::shell
