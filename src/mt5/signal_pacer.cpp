/*
 * Paces signals to each MT5 terminal's tv_signal.json. submit either writes at once on the
 * caller's thread when the terminal's lane is quiet, or queues the signal for the
 * "mt5-signal-writer" thread that writer_loop runs. All lane state lives in lanes_ under mutex_,
 * which is released around every write, so a slow file holds up neither other terminals nor other
 * callers. caller_writes and writer_busy keep a caller and the writer thread from writing one lane
 * together, and last_write, set when a write begins and again when it ends, times the gap. drain
 * is the shutdown path; the destructor only logs what still waits.
 */
#include "mt5/signal_pacer.hpp"

#include <cmath>
#include <thread>
#include <utility>

#include "platform/paths.hpp"

namespace korvane::mt5 {
namespace {

using std::chrono::milliseconds;

// How long the writer thread sleeps when nothing waits (a new signal wakes it).
constexpr milliseconds kIdleWait{60000};

}  // namespace

milliseconds signal_gap_setting(const Json& config, std::string* problem) {
  // A configuration that is not an object, or has no such member, gives the default and leaves
  // `problem` untouched.
  const auto it = config.is_object() ? config.find("mt5_signal_gap_ms") : config.end();
  if (!config.is_object() || it == config.end()) return kDefaultSignalGap;
  const auto refuse = [&](const char* why) {
    if (problem) *problem = why;
    return kDefaultSignalGap;
  };
  if (!it->is_number()) return refuse("it is not a number");
  const double value = it->get<double>();
  if (!std::isfinite(value) || value < 0) return refuse("it is negative or not finite");
  // 60000 itself is accepted and 60000.4 is not; fractions below the limit are rounded, so 1.6
  // becomes 2 ms.
  if (value > static_cast<double>(kMaxSignalGap.count())) return refuse("it is above 60000");
  return milliseconds(std::llround(value));
}

SignalPacer::SignalPacer(SignalFileWriter& writer) : writer_(writer) {}

SignalPacer::~SignalPacer() {
  task_.stop();
  for (const auto& [terminal_id, lane] : lanes_) {
    if (lane.queue.empty()) continue;
    log_.warning("%d signal(s) to %s were not written: Korvane is stopping.",
                 static_cast<int>(lane.queue.size()), terminal_id);
  }
}

bool SignalPacer::write(const std::string& terminal_id, const std::filesystem::path& files_dir,
                        const Signal& signal) {
  // An exception from the writer becomes false with an ERROR line, so neither the caller nor the
  // writer thread has to catch.
  try {
    return writer_.write_signal(terminal_id, files_dir, signal);
  } catch (const std::exception& e) {
    log_.error("Failed to write signal to %s: %s",
               platform::path_utf8(files_dir / "tv_signal.json"), e.what());
    return false;
  }
}

Handover SignalPacer::submit(const std::string& terminal_id, const std::filesystem::path& files_dir,
                             const Signal& signal, milliseconds gap, WrittenLater later) {
  {
    std::lock_guard lock(mutex_);
    Lane& lane = lanes_[terminal_id];
    const auto now = std::chrono::steady_clock::now();
    // Example with a gap of 1000 ms: an empty lane whose last write was 400 ms ago is not quiet,
    // so the signal is queued and the writer thread writes it 600 ms later. With a gap of 0, only
    // a queued signal or a writer-thread write in progress makes the lane busy.
    const bool quiet = lane.queue.empty() && !lane.writer_busy &&
                       (gap.count() == 0 || (lane.caller_writes == 0 &&
                                             (!lane.last_write || now - *lane.last_write >= gap)));
    if (!quiet) {
      // Only queued signals count toward the limit, so the 101st waiting signal is the first
      // refused.
      if (lane.queue.size() >= kMaxWaiting) {
        log_.error(
            "Signal to %s refused: %d signals already wait for tv_signal.json (is the Expert "
            "Advisor reading it?).",
            terminal_id, static_cast<int>(lane.queue.size()));
        return Handover::refused;
      }
      lane.queue.push_back({files_dir, signal, gap, std::move(later)});
      log_.info("Signal to %s waits for its turn (%d waiting): the EA reads one signal at a time.",
                terminal_id, static_cast<int>(lane.queue.size()));
      // The writer thread is asked to start only here, once something is queued. wake() rouses it
      // if it sleeps in its idle wait.
      task_.start("mt5-signal-writer",
                  [this](platform::BackgroundTask& task) { writer_loop(task); });
      task_.wake();
      return Handover::queued;
    }
    // The slot is taken now, so a signal that comes while this one is written waits its gap.
    lane.last_write = now;
    ++lane.caller_writes;
  }
  // The write runs outside mutex_. caller_writes makes writer_loop skip this lane until it ends.
  const bool written = write(terminal_id, files_dir, signal);
  std::lock_guard lock(mutex_);
  Lane& lane = lanes_[terminal_id];
  --lane.caller_writes;
  // The gap is counted from the end of this write, not from its start.
  lane.last_write = std::chrono::steady_clock::now();
  // writer_loop skipped this lane while caller_writes was above 0 and may be sleeping up to
  // kIdleWait, so it is woken to look again.
  if (!lane.queue.empty()) task_.wake();
  return written ? Handover::sent : Handover::refused;
}

std::size_t SignalPacer::waiting(const std::string& terminal_id) const {
  std::lock_guard lock(mutex_);
  const auto it = lanes_.find(terminal_id);
  return it == lanes_.end() ? 0 : it->second.queue.size();
}

std::size_t SignalPacer::waiting() const {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  // A signal the writer thread has taken off the queue but not yet written still counts, so drain
  // waits for it too.
  for (const auto& [id, lane] : lanes_) total += lane.queue.size() + (lane.writer_busy ? 1 : 0);
  return total;
}

std::size_t SignalPacer::drain(std::chrono::steady_clock::time_point deadline) {
  // The writer thread keeps writing in order and paced; this only waits for it.
  while (waiting() > 0 && std::chrono::steady_clock::now() < deadline) {
    task_.wake();
    std::this_thread::sleep_for(milliseconds(10));
  }
  // The queues are taken out under the lock, but logging and the `later` calls happen after it is
  // released, so a callback that calls back into the pacer cannot deadlock on mutex_.
  std::map<std::string, std::deque<Waiting>> left;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, lane] : lanes_) {
      if (!lane.queue.empty()) left[id] = std::exchange(lane.queue, {});
    }
  }
  std::size_t dropped = 0;
  for (const auto& [terminal_id, queue] : left) {
    for (const auto& waiting_signal : queue) {
      ++dropped;
      log_.warning("Signal %s %s to %s was not written: Korvane is stopping.",
                   waiting_signal.signal.value("action", std::string()),
                   waiting_signal.signal.value("symbol", std::string()), terminal_id);
      tell(terminal_id, waiting_signal.later, QueuedWrite::dropped);
    }
  }
  return dropped;
}

void SignalPacer::tell(const std::string& terminal_id, const WrittenLater& later,
                       QueuedWrite outcome) {
  if (!later) return;
  try {
    later(outcome);
  } catch (const std::exception& e) {
    log_.error("Signal to %s: telling its outcome failed: %s", terminal_id, e.what());
  }
}

void SignalPacer::writer_loop(platform::BackgroundTask& task) {
  // Each pass takes at most one signal, from the first due lane in terminal-id order, then scans
  // again. A lane with a caller's write in progress is skipped, and the caller wakes the thread
  // when it finishes.
  while (!task.stop_requested()) {
    std::string terminal_id;
    std::optional<Waiting> next;
    auto wait = kIdleWait;
    {
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      for (auto& [id, lane] : lanes_) {
        if (lane.queue.empty() || lane.caller_writes > 0) continue;
        // A lane never written before is due at once. Otherwise its front signal waits its own gap
        // after the last write: with last_write at t, a gap of 1000 ms and now t+350 ms, it is due
        // in 650 ms.
        const auto due = lane.last_write ? *lane.last_write + lane.queue.front().gap : now;
        if (due > now) {
          // Rounding up keeps the thread from waking a fraction of a millisecond early and finding
          // nothing due. When nothing is due, the shortest time left is the sleep.
          wait = std::min(wait, std::chrono::ceil<milliseconds>(due - now));
          continue;
        }
        terminal_id = id;
        next = std::move(lane.queue.front());
        lane.queue.pop_front();
        lane.writer_busy = true;
        break;
      }
    }
    if (next) {
      const bool written = write(terminal_id, next->files_dir, next->signal);
      {
        std::lock_guard lock(mutex_);
        Lane& lane = lanes_[terminal_id];
        lane.writer_busy = false;
        // writer_busy is cleared and last_write stamped together under the lock, so a submit
        // arriving now sees the gap start from the end of this write.
        lane.last_write = std::chrono::steady_clock::now();
      }
      // `later` is told outside the lock, and only after the lane is free again.
      tell(terminal_id, next->later, written ? QueuedWrite::written : QueuedWrite::failed);
      continue;
    }
    // A false answer from wait_for ends the loop and the thread.
    if (!task.wait_for(wait)) return;
  }
}

}  // namespace korvane::mt5
