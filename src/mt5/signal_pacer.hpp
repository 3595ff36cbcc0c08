#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "model/handover.hpp"
#include "model/signal.hpp"
#include "platform/background_task.hpp"
#include "util/json_text.hpp"
#include "util/logging.hpp"

namespace korvane::mt5 {

// Where the pacer hands each signal: the writer of one terminal's tv_signal.json. Called on the
// fan-out's thread for a signal written at once, else on "mt5-signal-writer".
class SignalFileWriter {
 public:
  virtual ~SignalFileWriter() = default;
  virtual bool write_signal(const std::string& terminal_id, const std::filesystem::path& files_dir,
                            const Signal& signal) = 0;
};

// The pause kept between two writes to one terminal's tv_signal.json when the configuration
// does not say otherwise.
inline constexpr std::chrono::milliseconds kDefaultSignalGap{1000};
inline constexpr std::chrono::milliseconds kMaxSignalGap{60000};

// `mt5_signal_gap_ms` of the configuration: a number from 0 to 60000. Anything else (missing,
// not a number, negative, larger) gives the default; `problem` then says why, unless the
// member is simply missing.
std::chrono::milliseconds signal_gap_setting(const Json& config, std::string* problem = nullptr);

// tv_signal.json holds one signal, and a write before the EA read the previous one replaces
// it unseen (a CLOSE followed at once by the opposite entry would reach the EA as the entry
// alone). So signals to one terminal leave first in, first out, at least `gap` apart: the
// first after a quiet spell is written at once on the caller's thread, later ones wait in
// the terminal's queue for the "mt5-signal-writer" thread. The caller never waits.
class SignalPacer {
 public:
  // Signals that may wait for one terminal; the next one is refused.
  static constexpr std::size_t kMaxWaiting = 100;

  explicit SignalPacer(SignalFileWriter& writer);
  // Stops the writer thread; signals still waiting are dropped with a WARNING (the product
  // drains the pacer before it ends: see drain()).
  ~SignalPacer();
  SignalPacer(const SignalPacer&) = delete;
  SignalPacer& operator=(const SignalPacer&) = delete;

  // Written now when nothing waits for the terminal and its last write is at least `gap` old
  // (sent, or refused when the write failed); otherwise queued, and `later` is told the
  // write's outcome from the writer thread; refused with an ERROR line when kMaxWaiting
  // signals already wait. A gap of 0 writes at once unless older signals still wait.
  Handover submit(const std::string& terminal_id, const std::filesystem::path& files_dir,
                  const Signal& signal, std::chrono::milliseconds gap, WrittenLater later = {});

  // Signals waiting for one terminal; for every terminal.
  std::size_t waiting(const std::string& terminal_id) const;
  std::size_t waiting() const;

  // Before the process ends: lets the writer thread write what waits, in order and paced,
  // until `deadline`; then each signal still waiting is dropped with one WARNING and its
  // `later` is told it was dropped. Answers how many were dropped. Called by the thread that
  // runs the exit preparation.
  std::size_t drain(std::chrono::steady_clock::time_point deadline);

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Waiting {
    std::filesystem::path files_dir;
    Signal signal;
    std::chrono::milliseconds gap;
    WrittenLater later;
  };
  struct Lane {
    std::deque<Waiting> queue;
    std::optional<SteadyTime> last_write;  // when the last write ended (or a write began)
    int caller_writes = 0;                 // writes in progress on callers' threads
    bool writer_busy = false;              // the writer thread is writing for this lane
  };

  bool write(const std::string& terminal_id, const std::filesystem::path& files_dir,
             const Signal& signal);
  void writer_loop(platform::BackgroundTask& task);
  void tell(const std::string& terminal_id, const WrittenLater& later, QueuedWrite outcome);

  SignalFileWriter& writer_;
  mutable std::mutex mutex_;  // guards lanes_, never held across a write
  std::map<std::string, Lane> lanes_;
  logging::Logger log_{"korvane.mt5_manager"};
  platform::BackgroundTask task_;  // last: stopped before the lanes go
};

}  // namespace korvane::mt5
