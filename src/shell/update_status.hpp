#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

namespace korvane::shell {

// What the update check found, for the dashboard and the tray; filled from the updater's
// thread, read by HTTP workers.
class UpdateStatus {
 public:
  struct Snapshot {
    std::string latest;           // the announced version; "" while unknown
    std::string ready;            // a verified package that waits to be installed; "" when none
    std::string minimum_version;  // from the signed manifest; "" when none
  };

  void set_latest(std::string version) {
    const std::scoped_lock lock(mutex_);
    snapshot_.latest = std::move(version);
  }
  void set_ready(std::string version) {
    const std::scoped_lock lock(mutex_);
    snapshot_.ready = std::move(version);
  }
  void set_minimum_version(std::string version) {
    const std::scoped_lock lock(mutex_);
    snapshot_.minimum_version = std::move(version);
  }
  [[nodiscard]] Snapshot get() const {
    const std::scoped_lock lock(mutex_);
    return snapshot_;
  }

 private:
  mutable std::mutex mutex_;
  Snapshot snapshot_;
};

}  // namespace korvane::shell
