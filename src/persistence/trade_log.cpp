/*
 * Appends one JSON line per trading event to a file for each local day under logs, and reads back
 * the end of today's file. log_event builds the line before taking the lock. Then, under mutex_,
 * file_locked returns the open AppendFile, or opens it again when the date changed, the file left
 * its path or an earlier write dropped it. get_recent_events reads the day's file by its path,
 * without the mutex and without the open handle.
 */
#include "persistence/trade_log.hpp"

#include <deque>
#include <fstream>
#include <sstream>

namespace korvane {

TradeLog::TradeLog(const std::filesystem::path& home, clock::Clock clock)
    : logs_dir_(home / "logs"), clock_(std::move(clock)) {}

std::filesystem::path TradeLog::file_for(clock::TimePoint t) const {
  return logs_dir_ / ("trades_" + clock::local_date(t) + ".jsonl");
}

void TradeLog::log_event(const std::string& event_type, const TradeEventFields& fields) {
  // One reading of the clock names both the line's time and its day's file.
  const auto now = clock_();
  const std::string text = trade_event_line(clock::iso_local_millis(now), event_type, fields);
  const std::string date = clock::local_date(now);
  try {
    std::lock_guard lock(mutex_);
    try {
      file_locked(date).append_line(text);
    } catch (const std::exception&) {
      // Dropping the handle and rethrowing lets the outer handlers log the failure; the next event
      // opens the file again.
      file_.reset();  // the next line opens the file again
      throw;
    }
  } catch (const std::filesystem::filesystem_error& e) {
    // Filesystem errors, such as from create_directories, are logged by their error code's
    // message.
    log_.error("Failed to write trade log: %s", e.code().message());
  } catch (const std::exception& e) {
    log_.error("Failed to write trade log: %s", e.what());
  }
  // A ticket that is not a number, or is 0, shows as empty in the console line.
  const bool no_ticket = !fields.ticket.is_number() || fields.ticket.get<double>() == 0.0;
  log_.info("📝 %s | %s %s %s lot=%.2f ticket=%s", event_type, fields.source, fields.action,
            fields.symbol, fields.lot, no_ticket ? Json("") : fields.ticket);
}

platform::AppendFile& TradeLog::file_locked(const std::string& date) {
  // The open file is reused only when it exists, is for this date and is still found at its path.
  if (file_ && file_date_ == date && file_->still_at_path()) return *file_;
  file_.reset();
  // The directory is created on every reopen, so a logs folder removed while the program runs is
  // made again.
  std::filesystem::create_directories(logs_dir_);
  file_.emplace(logs_dir_ / ("trades_" + date + ".jsonl"));
  file_date_ = date;
  return *file_;
}

Json TradeLog::get_recent_events(int limit) const {
  Json events = Json::array();
  if (limit <= 0) return events;
  // The date is taken from the clock at the time of the call, so just after midnight this reads
  // the new day's file.
  const auto path = file_for(clock_());
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return events;
  std::ifstream in(path, std::ios::binary);
  if (!in) return events;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return events;
  const std::string text = buffer.str();

  // The last `limit` lines; \n, \r\n and \r all end a line.
  std::deque<std::string_view> lines;
  const std::string_view all = text;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] != '\n' && all[i] != '\r') continue;
    lines.push_back(all.substr(start, i - start));
    if (all[i] == '\r' && i + 1 < all.size() && all[i + 1] == '\n') ++i;
    start = i + 1;
    // The deque holds at most `limit` lines after each step: with limit 2 and lines a, b, c, the
    // line a is dropped when c arrives.
    if (lines.size() > static_cast<std::size_t>(limit)) lines.pop_front();
  }
  // A last piece with no line end, such as a line still being written, counts as a line.
  if (start < all.size()) lines.push_back(all.substr(start));
  // That last piece can push the count to limit + 1 again.
  if (lines.size() > static_cast<std::size_t>(limit)) lines.pop_front();

  for (const auto line : lines) {
    try {
      events.push_back(json_text::parse_input(line));
    } catch (const std::exception&) {
      // A damaged line, or one being written at this moment.
    }
  }
  return events;
}

}  // namespace korvane
