#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/background_task.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "util/logging.hpp"

namespace korvane {

// The positions Korvane opened, one per TradingView symbol (upper case), mirrored to
// open_positions.json in the resource directory and read back at start-up. Each entry is a
// TrackedPosition: side, sl, tp, price, terminals, opened_at, last_modified.
//
// The file is written behind the changes by the thread "positions-writer": it writes kGather
// after a change, with every change made meanwhile, and changes made during a write go into
// its next write, so the file is whole (a temporary file renamed over it) and never older than
// kGather and one write after a change.
class PositionTracker {
 public:
  // How long the writer lets changes gather before it writes them.
  static constexpr std::chrono::milliseconds kGather{50};

  // `resources` is the resource directory (or --resources).
  explicit PositionTracker(const std::filesystem::path& resources,
                           clock::Clock clock = clock::system_now);
  // Writes a pending change first.
  ~PositionTracker();
  PositionTracker(const PositionTracker&) = delete;
  PositionTracker& operator=(const PositionTracker&) = delete;

  // Returns once every change made so far is in the file (or its write failed and was
  // logged). The ways to end the process call it.
  void flush();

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
  // `terminal` holds none of the positions any more (close-all reached it): it leaves each
  // position's terminals, and a position no terminal holds then is removed.
  void clear_terminal(const std::string& terminal);

  Json get_all_positions() const;  // a copy of the whole map
  [[nodiscard]] std::optional<Json> get_position(const std::string& symbol) const;
  bool is_tracked(const std::string& symbol) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  // Hands the current map to the writer.
  void changed_locked();
  void write_pending();
  // Writes the text of change number `version` unless a later one was written already.
  void write_version(const std::string& text, std::uint64_t version);

  std::filesystem::path file_;
  clock::Clock clock_;
  mutable std::mutex mutex_;  // guards positions_ and the versions
  Json positions_ = Json::object();
  std::uint64_t changed_version_ = 0;  // counts the changes
  std::uint64_t written_version_ = 0;  // the last change whose write ended
  bool writer_woken_ = false;          // a change woke the writer, which has not taken it yet
  std::mutex write_mutex_;             // one write of the file at a time
  logging::Logger log_{"korvane.position_tracker"};
  platform::BackgroundTask writer_;  // last: stopped before the members it uses
};

}  // namespace korvane
