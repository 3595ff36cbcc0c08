/*
 * Keeps the memory of dispatched alerts. claim() reserves an id-plus-body key as an undecided
 * entry; the Claim's dispatched() marks it dispatched and saves every dispatched entry, and the
 * Claim's destructor erases it if still undecided. Dispatched entries older than kKeepFor are
 * pruned on load, claim, save and size(). mutex_ guards the map; remember() takes file_mutex_
 * before mutex_ and keeps it through the write, so saves land in snapshot order.
 */
#include "core/alert_memory.hpp"

#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "util/text.hpp"

namespace korvane {
namespace {

// The body's fingerprint: its canonical text (compact, members sorted) hashed.
std::string body_hash(const Json& alert) {
  // Sixteen hex digits plus the terminating zero: the 64-bit hash printed zero-padded, so equal
  // bodies always give equal text.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(text::fnv1a64(json_text::http_answer(alert))));
  return hex;
}

std::string key_of(const std::string& id, const std::string& hash) {
  return id + '\n' + hash;
}

double epoch_seconds(clock::TimePoint t) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
  return static_cast<double>(micros.count()) / 1e6;
}

clock::TimePoint from_epoch_seconds(double seconds) {
  return clock::TimePoint(std::chrono::duration_cast<clock::TimePoint::duration>(
      std::chrono::microseconds(std::llround(seconds * 1e6))));
}

}  // namespace

AlertMemory::Claim::Claim(Claim&& other) noexcept
    : memory_(std::exchange(other.memory_, nullptr)),
      key_(std::move(other.key_)),
      id_(std::move(other.id_)),
      first_at_(std::move(other.first_at_)),
      duplicate_(other.duplicate_) {}

AlertMemory::Claim::~Claim() {
  if (memory_) memory_->release(key_);
}

void AlertMemory::Claim::dispatched() {
  if (!memory_) return;
  // Clearing memory_ first keeps the destructor from releasing the entry that is now dispatched.
  std::exchange(memory_, nullptr)->remember(key_);
}

AlertMemory::AlertMemory(std::filesystem::path file, clock::Clock clock)
    : file_(std::move(file)), clock_(std::move(clock)) {
  load();
}

void AlertMemory::load() {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) return;
  try {
    const auto bytes = text::read_file_bytes(file_);
    if (!bytes) throw std::runtime_error("it cannot be read");
    const Json document = json_text::parse(*bytes);
    const auto alerts = document.is_object() ? document.find("alerts") : document.end();
    if (!document.is_object() || alerts == document.end() || !alerts->is_array()) {
      throw std::runtime_error("it holds no list 'alerts'");
    }
    int skipped = 0;
    for (const auto& item : *alerts) {
      const bool usable = item.is_object() && item.value("id", Json()).is_string() &&
                          item.value("body_hash", Json()).is_string() &&
                          item.value("dispatched_at", Json()).is_number();
      if (!usable) {
        ++skipped;
        continue;
      }
      // Loaded entries are marked dispatched with their saved time, so they expire by age like new
      // ones.
      Entry entry{item["id"], item["body_hash"], from_epoch_seconds(item["dispatched_at"]), true};
      entries_[key_of(entry.id, entry.body_hash)] = std::move(entry);
    }
    if (skipped > 0)
      log_.warning("%d unusable entries of %s were skipped.", skipped, platform::path_utf8(file_));
  } catch (const std::exception& e) {
    // Any failure empties the map, including entries read before it, so a damaged file never
    // leaves a partial memory.
    entries_.clear();
    log_.warning(
        "%s cannot be used (%s): alerts dispatched before this start are not recognised as "
        "repeats.",
        platform::path_utf8(file_), e.what());
  }
  prune_locked(clock_());
}

AlertMemory::Claim AlertMemory::claim(const Json& alert) {
  Claim claim;
  const auto id = alert.is_object() ? alert.find("id") : alert.end();
  // An alert without a non-empty text id gets an empty claim: not a duplicate, with no key and
  // nothing to release or remember.
  if (!alert.is_object() || id == alert.end() || !id->is_string() ||
      id->get_ref<const std::string&>().empty()) {
    return claim;
  }
  claim.id_ = id->get<std::string>();
  const std::string hash = body_hash(alert);
  claim.key_ = key_of(claim.id_, hash);
  std::lock_guard lock(mutex_);
  prune_locked(clock_());
  const auto found = entries_.find(claim.key_);
  if (found != entries_.end()) {
    // An undecided entry also counts as a duplicate, with first_at_ left empty because nothing has
    // been dispatched yet.
    claim.duplicate_ = true;
    if (found->second.dispatched) claim.first_at_ = clock::iso_local(found->second.at);
    return claim;
  }
  // The place is held undecided with the claim time; only dispatched entries are pruned or saved.
  entries_[claim.key_] = Entry{claim.id_, hash, clock_(), false};
  claim.memory_ = this;
  return claim;
}

void AlertMemory::remember(const std::string& key) {
  // Saves follow one another in the order of their snapshots, so none undoes a later one.
  std::lock_guard file_lock(file_mutex_);
  Json document;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    prune_locked(now);
    auto& entry = entries_[key];
    entry.at = now;
    entry.dispatched = true;
    document = document_locked();
  }
  try {
    // The file is written outside mutex_, so claims are not held up by file work.
    platform::write_file_atomic(file_, json_text::file_text(document));
  } catch (const std::exception& e) {
    // Still remembered until the process ends.
    log_.error("Could not save %s: %s", platform::path_utf8(file_), e.what());
  }
}

void AlertMemory::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  // Only an undecided entry is erased, so a dispatched one survives a later release.
  if (found != entries_.end() && !found->second.dispatched) entries_.erase(found);
}

std::size_t AlertMemory::size() {
  std::lock_guard lock(mutex_);
  prune_locked(clock_());
  std::size_t count = 0;
  for (const auto& [key, entry] : entries_) count += entry.dispatched ? 1 : 0;
  return count;
}

void AlertMemory::prune_locked(clock::TimePoint now) {
  std::erase_if(entries_, [&](const auto& item) {
    // Undecided entries never expire here; they last until their claim decides.
    return item.second.dispatched && now - item.second.at >= kKeepFor;
  });
}

Json AlertMemory::document_locked() const {
  Json alerts = Json::array();
  for (const auto& [key, entry] : entries_) {
    if (!entry.dispatched) continue;
    alerts.push_back(Json{{"id", entry.id},
                          {"body_hash", entry.body_hash},
                          {"dispatched_at", epoch_seconds(entry.at)}});
  }
  return Json{{"alerts", alerts}};
}

}  // namespace korvane
