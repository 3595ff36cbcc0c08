#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "model/trade_event.hpp"
#include "platform/line_end.hpp"
#include "util/clock.hpp"
#include "util/logging.hpp"

namespace korvane {

// The audit trail of trading: one JSON line per signal, dispatch and execution in
// logs/trades_YYYY-MM-DD.jsonl, one file per local day. Append-only; the day's file stays open
// and each line reaches it with one write before log_event returns. A new day, a failed write
// or a file moved away meanwhile opens the file again.
class TradeLog {
 public:
  // `home` is the executable's directory (or --home).
  explicit TradeLog(const std::filesystem::path& home, clock::Clock clock = clock::system_now);

  // Appends one event to today's file. Never fails towards the caller: a write that fails is
  // one ERROR line and the event is lost.
  void log_event(const std::string& event_type, const TradeEventFields& fields = {});

  // Today's last `limit` lines as parsed objects, oldest first (a JSON array); lines that do
  // not parse are skipped. Empty for a `limit` of zero or below.
  Json get_recent_events(int limit = 100) const;

  std::filesystem::path file_for(clock::TimePoint t) const;

 private:
  // The file of the local `date`, open; throws std::exception when it cannot be opened.
  platform::AppendFile& file_locked(const std::string& date);

  std::filesystem::path logs_dir_;
  clock::Clock clock_;
  std::mutex mutex_;  // one line at a time; guards file_
  std::optional<platform::AppendFile> file_;
  std::string file_date_;  // the local date whose file file_ is
  logging::Logger log_{"korvane.trade_log"};
};

}  // namespace korvane
