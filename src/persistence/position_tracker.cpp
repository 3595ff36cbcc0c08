/*
 * Keeps the open positions in memory as one JSON object keyed by symbol, and mirrors it to
 * open_positions.json through a background writer thread. Each change method edits positions_
 * under mutex_ and calls changed_locked, which counts the change and wakes the writer once per
 * batch. The writer waits kGather more. write_pending then copies the map's text and version under
 * the lock, and write_version writes them outside it, one write at a time, skipping a version
 * older than one already written. init loads and filters the file at start-up, and the destructor
 * stops the writer and then flushes.
 */
#include "persistence/position_tracker.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/files.hpp"

namespace korvane {
namespace {

// True only for a JSON number above zero. on_modify relies on this so that a 0, a negative value
// or a non-number leaves the stored value as it is.
bool positive(const Json& value) {
  return value.is_number() && value.get<double>() > 0;
}

// Why a stored entry cannot be a TrackedPosition (empty when it can): the tracker and the
// dashboard read and write these members with these kinds. A missing member is tolerated.
std::string entry_problem(const Json& position) {
  if (!position.is_object()) return "it is not an object";
  struct Member {
    const char* name;
    bool (*fits)(const Json&);
  };
  // Pairs each member name with a check of its JSON kind; static, so the table is built once, from
  // lambdas without captures that convert to plain function pointers.
  static const Member members[] = {
      {"side", [](const Json& v) { return v.is_string(); }},
      {"sl", [](const Json& v) { return v.is_number(); }},
      {"tp", [](const Json& v) { return v.is_number(); }},
      {"price", [](const Json& v) { return v.is_number(); }},
      {"terminals",
       [](const Json& v) {
         return v.is_array() &&
                std::all_of(v.begin(), v.end(), [](const Json& id) { return id.is_string(); });
       }},
      {"opened_at", [](const Json& v) { return v.is_string(); }},
      {"last_modified", [](const Json& v) { return v.is_string(); }},
  };
  for (const auto& member : members) {
    const auto it = position.find(member.name);
    // An absent member passes; only a present member of the wrong kind rejects the entry, and the
    // first such member in table order names the problem.
    if (it != position.end() && !member.fits(*it)) {
      return std::string("its member '") + member.name + "' has the wrong kind";
    }
  }
  return {};
}

}  // namespace

PositionTracker::PositionTracker(const std::filesystem::path& resources, clock::Clock clock)
    : file_(resources / "open_positions.json"), clock_(std::move(clock)) {
  writer_.start("positions-writer", [this](platform::BackgroundTask& task) {
    // Woken by the first change after a write; the changes of the next moments join it, so
    // a burst of webhooks costs one write, not one each.
    while (task.wait_for(std::chrono::hours(1))) {
      const auto due = std::chrono::steady_clock::now() + kGather;
      // Reading the clock again on each turn keeps the total gather at kGather even when later
      // changes end the inner waits early: a wake at 20 ms waits again for the remaining 30 ms.
      for (auto now = std::chrono::steady_clock::now(); now < due;
           now = std::chrono::steady_clock::now()) {
        // False means a stop was asked: the loop still writes once below, and then the outer
        // wait_for returns false at once.
        if (!task.wait_for(std::chrono::ceil<std::chrono::milliseconds>(due - now))) break;
      }
      write_pending();
    }
  });
}

PositionTracker::~PositionTracker() {
  // The writer is stopped and joined before the final flush, so that flush is the last write and
  // runs on this thread.
  writer_.stop();
  flush();
}

void PositionTracker::init() {
  std::lock_guard lock(mutex_);
  // The map is emptied before the file is read, so a missing, unreadable or malformed file leaves
  // it empty rather than holding older contents.
  positions_ = Json::object();
  std::error_code ec;
  // An error from exists counts as no file.
  if (!std::filesystem::exists(file_, ec)) return;
  try {
    std::ifstream in(file_, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open the file");
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read the file");
    Json loaded = json_text::parse(buffer.str());
    if (!loaded.is_object()) throw std::runtime_error("the top level is not an object");
    // One bad entry costs only itself: the good ones are kept (and saved with the next change).
    Json kept = Json::object();
    for (auto& [symbol, position] : loaded.items()) {
      const std::string problem = entry_problem(position);
      if (!problem.empty()) {
        log_.warning("Posição '%s' ignorada em open_positions.json: %s", symbol, problem);
        continue;
      }
      kept[symbol] = std::move(position);
    }
    positions_ = std::move(kept);
    log_.info("📋 Posições carregadas do disco: %d ativa(s)", positions_.size());
  } catch (const std::exception& e) {
    // The map stays empty after any failure here, and the file on disk is left as it is until the
    // next change overwrites it.
    log_.error("Erro ao carregar open_positions.json: %s", e.what());
  }
}

// The caller must hold mutex_. writer_woken_ stays true until write_pending clears it, so within
// one batch only the first change calls wake.
void PositionTracker::changed_locked() {
  ++changed_version_;
  if (writer_woken_) return;  // the writer takes this change with the one that woke it
  writer_woken_ = true;
  writer_.wake();
}

void PositionTracker::write_pending() {
  std::string text;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    // The flag is cleared before the copy is taken, so a change made after this point wakes the
    // writer again and reaches a later write.
    writer_woken_ = false;
    // No change since the last finished write, as after a plain timeout or a second flush.
    if (written_version_ >= changed_version_) return;
    text = json_text::file_text(positions_);
    version = changed_version_;
  }
  // Written outside mutex_, so changes and readers are not held up by disk I/O.
  write_version(text, version);
}

void PositionTracker::write_version(const std::string& text, std::uint64_t version) {
  // The writer thread and flush may both get here. The check under write_mutex_ stops an older
  // copy from replacing a newer one: if flush writes version 5 first, the writer's version 4 is
  // skipped.
  std::lock_guard writing(write_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (written_version_ >= version) return;  // a later state is in the file already
  }
  try {
    platform::write_file_atomic(file_, text);
  } catch (const std::exception& e) {
    // The change stays in memory; the next one writes the whole map again.
    log_.error("Erro ao salvar open_positions.json: %s", e.what());
  }
  std::lock_guard lock(mutex_);
  // Set after a failed write too, so only a later change brings another attempt.
  written_version_ = version;
}

void PositionTracker::flush() {
  // Runs on the calling thread. If the writer is in the middle of a write, write_version waits for
  // it and then writes or skips. On return, the version current at the call is in the file, or its
  // failure was logged.
  write_pending();
}

void PositionTracker::on_open(const std::string& symbol, const std::string& side, const Json& sl,
                              const Json& tp, const Json& price,
                              const std::vector<std::string>& terminals) {
  // The key is upper-cased and the side lower-cased, so "btcusd" and "BTCUSD" are one entry.
  const std::string key = text::ascii_upper(symbol);
  std::lock_guard lock(mutex_);
  Json position = Json::object();
  position["side"] = text::ascii_lower(side);
  position["sl"] = sl;
  position["tp"] = tp;
  position["price"] = price;
  position["terminals"] = terminals;
  // opened_at and last_modified each read the clock, so the two can differ slightly.
  position["opened_at"] = clock::iso_local(clock_());
  position["last_modified"] = clock::iso_local(clock_());
  // A newer opening replaces the old record whole, in its place in the file's order.
  positions_[key] = std::move(position);
  changed_locked();
  log_.info("📌 Posição registrada: %s %s SL=%s TP=%s", side, key, sl, tp);
}

void PositionTracker::on_modify(const std::string& symbol, const Json& sl, const Json& tp,
                                const Json& price) {
  const std::string key = text::ascii_upper(symbol);
  std::lock_guard lock(mutex_);
  const auto it = positions_.find(key);
  if (it == positions_.end()) {
    log_.warning(
        "Posição '%s' não encontrada no tracker para MODIFY (pode ter sido aberta antes do "
        "tracker)",
        key);
    return;
  }
  Json& position = *it;
  // Only positive values replace the stored ones: on_modify(s, 0, 95100) keeps sl and sets tp to
  // 95100.
  if (positive(sl)) position["sl"] = sl;
  if (positive(tp)) position["tp"] = tp;
  if (positive(price)) position["price"] = price;
  // last_modified and a write are due even when no price was replaced.
  position["last_modified"] = clock::iso_local(clock_());
  changed_locked();
  log_.info("📝 Posição atualizada: %s SL=%s TP=%s", key, sl, tp);
}

void PositionTracker::on_close(const std::string& symbol) {
  const std::string key = text::ascii_upper(symbol);
  std::lock_guard lock(mutex_);
  // erase returns the count removed; 0 means the symbol was unknown, and no write is scheduled.
  if (positions_.erase(key) == 0) {
    log_.info("Posição '%s' não estava no tracker (CLOSE)", key);
    return;
  }
  changed_locked();
  log_.info("🗑️ Posição removida: %s", key);
}

void PositionTracker::clear_all() {
  std::lock_guard lock(mutex_);
  // A write is scheduled even when the map was already empty.
  positions_ = Json::object();
  changed_locked();
  log_.info("🗑️ Todas as posições removidas do tracker.");
}

void PositionTracker::clear_terminal(const std::string& terminal) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> emptied;
  bool changed = false;
  for (auto& [symbol, position] : positions_.items()) {
    const auto it = position.find("terminals");
    // An entry without a terminals array is skipped and never removed here.
    if (it == position.end() || !it->is_array()) continue;
    // std::find takes out one matching id per entry.
    const auto held = std::find(it->begin(), it->end(), Json(terminal));
    if (held == it->end()) continue;
    it->erase(held);
    changed = true;
    if (it->empty()) emptied.push_back(symbol);
  }
  if (!changed) return;
  // Emptied entries are erased after the loop, so the items() iteration is not disturbed.
  for (const auto& symbol : emptied) positions_.erase(symbol);
  changed_locked();
  log_.info("🗑️ Posições do terminal %s removidas do tracker (%d sem outro terminal).",
            terminal, static_cast<int>(emptied.size()));
}

Json PositionTracker::get_all_positions() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so callers read it without holding mutex_.
  return positions_;
}

std::optional<Json> PositionTracker::get_position(const std::string& symbol) const {
  std::lock_guard lock(mutex_);
  const auto it = positions_.find(text::ascii_upper(symbol));
  if (it == positions_.end()) return std::nullopt;
  return *it;
}

bool PositionTracker::is_tracked(const std::string& symbol) const {
  std::lock_guard lock(mutex_);
  return positions_.contains(text::ascii_upper(symbol));
}

}  // namespace korvane
