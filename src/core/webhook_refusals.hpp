#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "core/recorders.hpp"
#include "util/logging.hpp"

namespace korvane {

// How a webhook refused at the door (401, 403) is told: one WARNING, at most one a second per
// sender address (a flood of refusals writes no flood of lines), and a "webhook_refused" event
// on every refusal, which the day's activity counts. Neither quotes the body or the secret.
// Thread-safe.
class WebhookRefusals {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WebhookRefusals(TradeRecorder& recorder) : recorder_(recorder) {}

  // `sender` is the client address as the sender rules see it (shown only when it reads as an
  // address); `reason`, our own words, goes to the line and the event.
  void refused(int status, const std::string& sender, const std::string& reason,
               Clock::time_point now = Clock::now());

 private:
  // Whether `sender` may have a line now; forgets senders quiet for a second once many are kept.
  bool may_log(const std::string& sender, Clock::time_point now);

  TradeRecorder& recorder_;
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> last_line_;  // by sender
  logging::Logger log_{"korvane.server"};
};

// The address in `text` as it may appear in a log line, or "(unreadable address)".
std::string shown_address(const std::string& text);

}  // namespace korvane
