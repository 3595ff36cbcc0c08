#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "http/http_server.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

namespace korvane {

// The day at a glance for the dashboard (GET /api/activity): the day's last signals as the
// live stream showed them, the time from receipt to hand-over of the last signals, and the
// day's counts. It reads the events the signal road broadcasts, so the trade log is untouched.
// Kept in memory: a new local day, or a restart, starts it afresh. Thread-safe.
class ActivityLog {
 public:
  static constexpr std::size_t kSignalsKept = 50;
  static constexpr std::size_t kTimingsKept = 100;
  static constexpr std::size_t kRefusalsKept = 50;

  explicit ActivityLog(clock::Clock clock = clock::system_now);

  // One live-stream event: "signal" (a fan-out's outcome), "dispatch" (a queued MT5 signal
  // written or failed), "webhook_refused", "duplicate_alert"; other events are not counted.
  void note(const std::string& event, const Json& body);

  // {"date", "counts": {signals, dispatched, queued, blocked, skipped, failed, refused,
  //   duplicates}, "signals": [signal events, oldest first], "refusals": [...],
  //   "dispatch_ms": [{"ts", "action", "symbol", "ms"}, oldest first]}
  //
  // signals: fan-outs; dispatched: orders a terminal took (a queued one once written);
  // queued: orders that waited for their terminal's pause between two signals; blocked: orders
  // the terminal's limits refused; skipped: terminals passed over (off, offline, paused);
  // failed: orders that could not be handed over; refused: webhooks answered with an error or
  // refused while paused; duplicates: repeated alerts. A signal's ms is its slowest hand-over.
  [[nodiscard]] Json snapshot() const;

 private:
  struct Counts {
    int signals = 0, dispatched = 0, queued = 0, blocked = 0, skipped = 0, failed = 0, refused = 0,
        duplicates = 0;
  };
  void roll_day_locked();

  clock::Clock clock_;
  mutable std::mutex mutex_;
  std::string date_;
  Counts counts_;
  std::deque<Json> signals_;
  std::deque<Json> refusals_;
  std::deque<Json> timings_;
};

// GET /api/activity: the snapshot above.
void add_activity_routes(http::Router& router, const ActivityLog& activity);

}  // namespace korvane
