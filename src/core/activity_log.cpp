/*
 * Tallies the day's live-stream events in memory and serves them as one JSON snapshot. note() and
 * snapshot() share one mutex. note() first rolls the day over, clearing counts and lists when the
 * local date changes, while snapshot() only hides a stale day's data. Each list is capped by
 * keep_last, which drops the oldest entries.
 */
#include "core/activity_log.hpp"

#include <algorithm>
#include <optional>

namespace korvane {
namespace {

// Appends, then drops from the front until at most `limit` remain: with a limit of 50, the 51st
// signal pushes out the oldest.
template <class List>
void keep_last(List& list, Json item, std::size_t limit) {
  list.push_back(std::move(item));
  while (list.size() > limit) list.pop_front();
}

// A missing member or a non-string value gives empty text, so a malformed result counts under no
// status.
std::string text_of(const Json& body, const char* name) {
  const auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The slowest hand-over of a signal; none when no order was handed over.
std::optional<double> slowest(const Json& body) {
  const auto it = body.find("dispatch_ms");
  if (it == body.end() || !it->is_object()) return std::nullopt;
  std::optional<double> most;
  // For {"a": 12.5, "b": 40} the answer is 40; non-number values are ignored, and an object with
  // none of them gives no value.
  for (const auto& [terminal, ms] : it->items()) {
    if (!ms.is_number()) continue;
    const double value = ms.get<double>();
    if (!most || value > *most) most = value;
  }
  return most;
}

}  // namespace

ActivityLog::ActivityLog(clock::Clock clock) : clock_(std::move(clock)) {}

void ActivityLog::roll_day_locked() {
  const std::string today = clock::local_date(clock_());
  // A change of local date resets every count and list before the new event is counted.
  if (today == date_) return;
  date_ = today;
  counts_ = {};
  signals_.clear();
  refusals_.clear();
  timings_.clear();
}

void ActivityLog::note(const std::string& event, const Json& body) {
  // Bodies that are not objects are ignored before locking, so they do not roll the day either.
  if (!body.is_object()) return;
  std::lock_guard lock(mutex_);
  roll_day_locked();
  if (event == "signal") {
    ++counts_.signals;
    if (const auto results = body.find("results"); results != body.end() && results->is_array()) {
      for (const auto& result : *results) {
        // Each result counts under at most one status; an unknown or missing status counts
        // nowhere.
        const std::string status = result.is_object() ? text_of(result, "status") : "";
        if (status == "dispatched") ++counts_.dispatched;
        if (status == "queued") ++counts_.queued;
        if (status == "blocked") ++counts_.blocked;
        if (status == "skipped") ++counts_.skipped;
        if (status == "error") ++counts_.failed;
      }
    }
    // A timing entry is kept only when some terminal reported a numeric hand-over time.
    if (const auto ms = slowest(body)) {
      keep_last(timings_,
                Json{{"ts", text_of(body, "ts")},
                     {"action", text_of(body, "action")},
                     {"symbol", text_of(body, "symbol")},
                     {"ms", *ms}},
                kTimingsKept);
    }
    keep_last(signals_, body, kSignalsKept);
  } else if (event == "dispatch") {
    // A queued signal's write: it counts as dispatched once written, as failed otherwise.
    if (text_of(body, "status") == "dispatched") {
      ++counts_.dispatched;
    } else {
      ++counts_.failed;
    }
  } else if (event == "webhook_refused") {
    // A repeated alert is counted by its own event.
    if (text_of(body, "status") == "duplicate") return;
    ++counts_.refused;
    keep_last(refusals_, body, kRefusalsKept);
  } else if (event == "duplicate_alert") {
    ++counts_.duplicates;
  }
}

Json ActivityLog::snapshot() const {
  std::lock_guard lock(mutex_);
  // A snapshot on a new day shows an empty day, without forgetting under a const lock.
  const bool today = clock::local_date(clock_()) == date_;
  // Counts and lists are copied under the same lock, so the answer is consistent with itself.
  const Counts counts = today ? counts_ : Counts{};
  Json list = Json::array();
  Json refused = Json::array();
  Json timings = Json::array();
  if (today) {
    for (const auto& s : signals_) list.push_back(s);
    for (const auto& r : refusals_) refused.push_back(r);
    for (const auto& t : timings_) timings.push_back(t);
  }
  return Json{{"date", clock::local_date(clock_())},
              {"counts",
               {{"signals", counts.signals},
                {"dispatched", counts.dispatched},
                {"queued", counts.queued},
                {"blocked", counts.blocked},
                {"skipped", counts.skipped},
                {"failed", counts.failed},
                {"refused", counts.refused},
                {"duplicates", counts.duplicates}}},
              {"signals", list},
              {"refusals", refused},
              {"dispatch_ms", timings}};
}

void add_activity_routes(http::Router& router, const ActivityLog& activity) {
  // The route captures the log by reference, so the log must outlive the router.
  router.add("GET", "/api/activity", [&activity](const http::Request&) {
    return http::Response::json(200, activity.snapshot());
  });
}

}  // namespace korvane
