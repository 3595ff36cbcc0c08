#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "util/logging.hpp"

namespace korvane {

// The positions Korvane opened, one per TradingView symbol (upper case), mirrored to
// open_positions.json in the resource directory after every change and read back at start-up.
// Each entry is a TrackedPosition: side, sl, tp, price, terminals, opened_at, last_modified.
class PositionTracker {
 public:
  // `resources` is the resource directory (or --resources).
  explicit PositionTracker(const std::filesystem::path& resources,
                           clock::Clock clock = clock::system_now);

  // Loads the file into the map; called once at start-up.
  void init();

  // Prices are JSON numbers so each keeps its kind in the file (0 stays 0, 95000.0 stays real).
  void on_open(const std::string& symbol, const std::string& side, const Json& sl = 0,
               const Json& tp = 0, const Json& price = 0,
               const std::vector<std::string>& terminals = {});
  void on_modify(const std::string& symbol, const Json& sl = 0, const Json& tp = 0,
                 const Json& price = 0);
  void on_close(const std::string& symbol);
  void clear_all();

  Json get_all_positions() const;  // a copy of the whole map
  [[nodiscard]] std::optional<Json> get_position(const std::string& symbol) const;
  bool is_tracked(const std::string& symbol) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  void save_locked();

  std::filesystem::path file_;
  clock::Clock clock_;
  mutable std::mutex mutex_;
  Json positions_ = Json::object();
  logging::Logger log_{"korvane.position_tracker"};
};

}  // namespace korvane
