/*
 * Keeps a JSON object of remembered positions for each account id in memory, and mirrors the whole
 * object to one file. load() fills the memory from the file. store() replaces one account's object
 * and rewrites the whole file when that object changed. positions_of() and copied_positions() read
 * under the same mutex and return values built from the memory. record() and from_record() convert
 * a RememberedPosition to and from the per-position JSON object kept under a position id.
 */
#include "tradingview/paper_position_memory.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace korvane::tradingview {

Json PaperPositionMemory::record(const RememberedPosition& position) {
  return Json{{"symbol", position.symbol}, {"side", position.side}, {"copied", position.copied}};
}

// Lenient reading: a record that is not an object, or a member that is missing or of the wrong
// type, leaves that field at its default. A damaged record therefore reads as an uncopied position
// with empty names.
RememberedPosition PaperPositionMemory::from_record(const Json& record) {
  RememberedPosition p;
  if (!record.is_object()) return p;
  if (const auto it = record.find("symbol"); it != record.end() && it->is_string())
    p.symbol = it->get<std::string>();
  if (const auto it = record.find("side"); it != record.end() && it->is_string())
    p.side = it->get<std::string>();
  if (const auto it = record.find("copied"); it != record.end() && it->is_boolean())
    p.copied = it->get<bool>();
  return p;
}

void PaperPositionMemory::load() {
  // The file is read before the lock is taken, so file I/O does not hold the mutex; a missing file
  // gives no bytes and leaves the memory empty.
  const auto bytes = text::read_file_bytes(file_);
  std::lock_guard lock(mutex_);
  accounts_ = Json::object();
  if (!bytes) return;
  try {
    Json doc = json_text::parse(*bytes);
    if (!doc.is_object()) throw std::runtime_error("not an object");
    for (auto& [account, positions] : doc.items()) {
      // Account entries whose value is not an object are dropped without failing the load.
      if (positions.is_object()) accounts_[account] = positions;
    }
    return;
  } catch (const std::exception&) {
  }
  // Reached only when parsing threw or the top level was not an object. The file is renamed with a
  // ".bad-" time stamp suffix, so its content survives the next store(). A failing rename is
  // ignored through `ec`, and only the warning is logged.
  auto aside = file_;
  aside += ".bad-" + clock::file_stamp(clock::system_now());
  std::error_code ec;
  std::filesystem::rename(file_, aside, ec);
  log_.warning(
      "%s could not be read and was set aside as %s: positions open now will be copied "
      "at the first poll.",
      platform::path_utf8(file_), platform::path_utf8(aside.filename()));
}

std::optional<Json> PaperPositionMemory::positions_of(const std::string& account) const {
  std::lock_guard lock(mutex_);
  const auto it = accounts_.find(account);
  if (it == accounts_.end()) return std::nullopt;
  return *it;
}

std::vector<PaperPositionMemory::CopiedPosition> PaperPositionMemory::copied_positions() const {
  std::vector<CopiedPosition> copied;
  std::lock_guard lock(mutex_);
  for (const auto& [account, positions] : accounts_.items()) {
    for (const auto& [key, record] : positions.items()) {
      const RememberedPosition position = from_record(record);
      // A record without a symbol is skipped even when it is marked copied.
      if (position.copied && !position.symbol.empty())
        copied.push_back({account, position.symbol, position.side});
    }
  }
  return copied;
}

void PaperPositionMemory::store(const std::string& account, const Json& positions) {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    const auto it = accounts_.find(account);
    // An unchanged account returns before any write, so a repeated identical poll costs no file
    // write.
    if (it != accounts_.end() && *it == positions) return;
    accounts_[account] = positions;
    // The file text is serialized under the lock and written after the lock is released.
    text = json_text::file_text(accounts_);
  }
  // One writer (the poller thread): the file never goes back to an older state.
  platform::write_file_atomic(file_, text);
}

}  // namespace korvane::tradingview
