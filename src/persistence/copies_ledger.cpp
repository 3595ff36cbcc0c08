/*
 * Keeps the ledger of copied positions in memory and mirrors it to one JSON file. entry_record and
 * held_record turn entries into records, and entry_of reads them back, dropping records that lack
 * a symbol or a known state. load fills the list from the file, or from the seed when the file is
 * missing or unreadable. update applies one change under the mutex, drops entries that owe
 * nothing, then calls write_locked. write_locked renders the whole list and touches the disk only
 * when the text differs from written_. Lookups go through match_entry, which compares symbols by
 * comparable_symbol.
 */
#include "persistence/copies_ledger.hpp"

#include <algorithm>
#include <system_error>

#include "model/symbol_rules.hpp"
#include "model/terminal_record.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "util/text.hpp"

namespace korvane {
namespace {

using State = CopyEntry::State;

// Times are stored as milliseconds since the clock's epoch beside the readable local form; time_of
// reads back only the _ms member.
std::int64_t epoch_ms(clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

clock::TimePoint from_epoch_ms(std::int64_t ms) {
  return clock::TimePoint(std::chrono::milliseconds(ms));
}

bool flag_of(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A missing or non-integer member gives the default TimePoint (the epoch), not an error.
clock::TimePoint time_of(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_number_integer() ? from_epoch_ms(it->get<std::int64_t>())
                                                       : clock::TimePoint{};
}

// The inverse of state_name; an unknown name gives nullopt, which makes entry_of drop the record.
std::optional<State> state_of(const std::string& name) {
  for (const State s : {State::leaving, State::copied, State::pending, State::closing}) {
    if (name == state_name(s)) return s;
  }
  return std::nullopt;
}

Json held_record(const HeldClose& held) {
  Json record{{"terminal", held.terminal},
              {"reason", held.reason},
              {"since", clock::iso_local(held.since)},
              {"since_ms", epoch_ms(held.since)}};
  // check_by_hand and why are written only when set, and flag_of reads their absence as false.
  if (held.check_by_hand) {
    record["check_by_hand"] = true;
    record["why"] = held.why;
  }
  return record;
}

Json entry_record(const CopyEntry& entry) {
  Json held = Json::array();
  for (const auto& h : entry.held) held.push_back(held_record(h));
  // key is written for readers only; entry_of never reads it back, since key() derives it from
  // symbol and account.
  Json record{{"key", entry.key()},
              {"symbol", entry.symbol},
              {"account", entry.account},
              {"source", entry.source},
              {"side", entry.side},
              {"state", state_name(entry.state)},
              {"terminals", entry.terminals},
              {"first_seen", clock::iso_local(entry.first_seen)},
              {"first_seen_ms", epoch_ms(entry.first_seen)},
              {"held", held}};
  // Flags are stored only when true; a missing flag reads back as false.
  if (entry.holders_unknown) record["holders_unknown"] = true;
  if (entry.unconfirmed) record["unconfirmed"] = true;
  return record;
}

// A stored entry, or nullopt when it lacks what an entry needs.
std::optional<CopyEntry> entry_of(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  CopyEntry entry;
  entry.symbol = model::record_text(record, "symbol");
  entry.account = model::record_text(record, "account");
  entry.source = model::record_text(record, "source");
  entry.side = model::record_text(record, "side");
  const auto state = state_of(model::record_text(record, "state"));
  // Only symbol and state are required; an empty account, source or side is kept as it is.
  if (entry.symbol.empty() || !state) return std::nullopt;
  entry.state = *state;
  if (const auto it = record.find("terminals"); it != record.end() && it->is_array()) {
    for (const auto& id : *it) {
      if (id.is_string()) entry.terminals.push_back(id.get<std::string>());
    }
  }
  entry.holders_unknown = flag_of(record, "holders_unknown");
  entry.unconfirmed = flag_of(record, "unconfirmed");
  entry.first_seen = time_of(record, "first_seen_ms");
  if (const auto it = record.find("held"); it != record.end() && it->is_array()) {
    for (const auto& h : *it) {
      // Held closes that name no terminal are skipped, since no holder could receive them.
      if (!h.is_object() || model::record_text(h, "terminal").empty()) continue;
      entry.held.push_back({model::record_text(h, "terminal"), model::record_text(h, "reason"),
                            time_of(h, "since_ms"), flag_of(h, "check_by_hand"),
                            model::record_text(h, "why")});
    }
  }
  return entry;
}

// The entry of `symbol` and `account`; with no exact match, one of the same symbol whose account
// is unknown on either side.
template <class List>
auto* match_entry(List& entries, const std::string& symbol, const std::string& account) {
  // Searching "eurusd" with account "123": an entry "FX:EURUSD"@"123" is returned at once, while
  // "FX:EURUSD" with an empty account only becomes the loose candidate. Among several loose
  // candidates the last in list order wins.
  const std::string wanted = comparable_symbol(symbol);
  decltype(&entries.front()) loose = nullptr;
  for (auto& entry : entries) {
    if (comparable_symbol(entry.symbol) != wanted) continue;
    if (entry.account == account) return &entry;
    if (entry.account.empty() || account.empty()) loose = &entry;
  }
  return loose;
}

// Leaving and pending entries are always kept. Any other entry is dropped once no close is held
// and it is either closing or has no holder. For example, copied with no terminals, holders known
// and nothing held is dropped; closing with terminals ["ABC"] and nothing held is dropped too.
bool owes_nothing(const CopyEntry& entry) {
  if (entry.state == State::leaving || entry.state == State::pending) return false;
  const bool holders = !entry.terminals.empty() || entry.holders_unknown;
  return entry.held.empty() && (entry.state == State::closing || !holders);
}

}  // namespace

std::string comparable_symbol(const std::string& symbol) {
  return text::ascii_upper(model::short_symbol(symbol));
}

const char* state_name(CopyEntry::State state) {
  switch (state) {
    case State::leaving:
      return "leaving";
    case State::copied:
      return "copied";
    case State::pending:
      return "pending";
    case State::closing:
      return "closing";
  }
  // Reached only for a value outside the four enumerators.
  return "copied";
}

std::string CopyEntry::key() const {
  // "fx:eurusd" with account "123" gives "EURUSD@123"; with an empty account it gives "EURUSD".
  const std::string base = comparable_symbol(symbol);
  return account.empty() ? base : base + "@" + account;
}

bool CopyEntry::holds(const std::string& terminal) const {
  return std::find(terminals.begin(), terminals.end(), terminal) != terminals.end();
}

CopiesLedger::CopiesLedger(std::filesystem::path file, clock::Clock clock)
    : file_(std::move(file)), clock_(std::move(clock)) {}

void CopiesLedger::load(const std::function<Entries()>& seed) {
  // The file is read before the lock is taken.
  const auto bytes = text::read_file_bytes(file_);
  std::lock_guard lock(mutex_);
  // Earlier entries are discarded: the file or the seed replaces the list wholly.
  entries_.clear();
  if (bytes) {
    try {
      const Json doc = json_text::parse(*bytes);
      const auto copies = doc.is_object() ? doc.find("copies") : doc.end();
      // A document without a "copies" array is handled like unparsable text and set aside below.
      if (copies == doc.end() || !copies->is_array()) throw std::runtime_error("no list of copies");
      for (const auto& record : *copies) {
        auto entry = entry_of(record);
        if (!entry) continue;
        if (entry->state == State::leaving) {
          // Its outcome is unknown: the terminals may hold it, so its end must reach them.
          entry->state = State::copied;
          entry->unconfirmed = true;
          log_.warning(
              "The copy of %s %s was leaving when Korvane stopped: it counts as copied to %d "
              "terminal(s); check them.",
              entry->side, entry->symbol, static_cast<int>(entry->terminals.size()));
        }
        entries_.push_back(std::move(*entry));
      }
      // written_ takes the file's text, so write_locked skips the disk when its rendering matches
      // exactly. The rewrite stores the converted state and the unconfirmed flags, so they survive
      // a further restart.
      written_ = *bytes;
      if (std::any_of(entries_.begin(), entries_.end(),
                      [](const auto& e) { return e.unconfirmed; }))
        write_locked();
      return;
    } catch (const std::exception& e) {
      // The aside name adds a system-time stamp. A failed rename is only held in ec, so a file
      // that could not be moved stays where it is and the write below replaces it.
      auto aside = file_;
      aside += ".bad-" + clock::file_stamp(clock::system_now());
      std::error_code ec;
      std::filesystem::rename(file_, aside, ec);
      log_.error("%s could not be read (%s) and was set aside as %s.", platform::path_utf8(file_),
                 e.what(), platform::path_utf8(aside.filename()));
      entries_.clear();
    }
  }
  // Reached when there is no file or it was set aside. Without a seed the ledger starts empty, and
  // an empty list is written.
  if (seed) entries_ = seed();
  write_locked();
}

CopyEntry* CopiesLedger::match(Entries& entries, const std::string& symbol,
                               const std::string& account) {
  return match_entry(entries, symbol, account);
}

std::optional<CopyEntry> CopiesLedger::find(const std::string& symbol,
                                            const std::string& account) const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller's entry does not follow later changes.
  if (const CopyEntry* found = match_entry(entries_, symbol, account)) return *found;
  return std::nullopt;
}

bool CopiesLedger::empty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

CopiesLedger::Entries CopiesLedger::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void CopiesLedger::update(const std::function<void(Entries&)>& change) {
  std::lock_guard lock(mutex_);
  // If write_locked throws, memory keeps the change and written_ keeps the old text, so the next
  // write tries again.
  change(entries_);
  std::erase_if(entries_, owes_nothing);
  write_locked();
}

Json CopiesLedger::listing() const {
  Json list = Json::array();
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) list.push_back(entry_record(entry));
  return list;
}

void CopiesLedger::write_locked() {
  Json copies = Json::array();
  for (const auto& entry : entries_) copies.push_back(entry_record(entry));
  std::string text = json_text::file_text(Json{{"copies", copies}});
  // Identical text skips the disk, so an update that changes nothing writes nothing.
  if (text == written_) return;
  platform::write_file_atomic(file_, text);
  // written_ is set only after the write returned without throwing.
  written_ = std::move(text);
}

}  // namespace korvane
