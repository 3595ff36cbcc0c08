/*
 * Tells refused webhooks in the log at most once a second per sender, while every refusal becomes
 * a webhook_refused event. refused() normalises the sender with shown_address, so "[::1]" and
 * "::1" share one entry, then asks may_log, which keeps each sender's last line time under the
 * mutex.
 */
#include "core/webhook_refusals.hpp"

#include <boost/asio/ip/address.hpp>

#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kLineGap = 1s;
// Senders remembered before the quiet ones are forgotten.
constexpr std::size_t kSendersKept = 4096;

}  // namespace

// Text that is not an address becomes a placeholder, so raw sender text never reaches the log.
std::string shown_address(const std::string& text) {
  std::string trimmed(text::trim(text));
  if (trimmed.size() > 2 && trimmed.front() == '[' && trimmed.back() == ']') {
    trimmed = trimmed.substr(1, trimmed.size() - 2);
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(trimmed, ec);
  return ec ? std::string("(unreadable address)") : address.to_string();
}

// Pruning starts only once 4096 senders are kept and removes those quiet for a second. A sender
// refused at 0 s, 0.3 s and 1.1 s gets lines at 0 s and 1.1 s.
bool WebhookRefusals::may_log(const std::string& sender, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (last_line_.size() >= kSendersKept) {
    std::erase_if(last_line_, [&](const auto& entry) { return now - entry.second >= kLineGap; });
  }
  const auto [entry, added] = last_line_.try_emplace(sender, now);
  if (added) return true;
  if (now - entry->second < kLineGap) return false;
  entry->second = now;
  return true;
}

void WebhookRefusals::refused(int status, const std::string& sender, const std::string& reason,
                              Clock::time_point now) {
  const auto shown = shown_address(sender);
  if (may_log(shown, now))
    log_.warning("🚫 Webhook refused (%d) from %s: %s.", status, shown, reason);
  recorder_.push_event(
      "webhook_refused",
      Json{{"status", std::to_string(status)}, {"reason", reason}, {"ts", clock::iso_now()}});
}

}  // namespace korvane
