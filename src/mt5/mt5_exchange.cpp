/*
 * Reads and writes the files shared with the EA. read_json_file sorts each file into one of four
 * states, and check_heartbeat and read_execution_results act on that state. write_signal renders a
 * timestamped signal document and writes it under a per-terminal lane lock. A FileMark lets a bad
 * file be warned about once per content, and lets a result that could not be deleted be skipped
 * afterwards.
 */
#include "mt5/mt5_exchange.hpp"
#include "util/text.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include "model/account_info.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace korvane::mt5 {
namespace fs = std::filesystem;
namespace {

bool parses(std::string_view text) {
  return Json::accept(text.begin(), text.end());
}

std::string show(const fs::path& path) {
  return platform::path_utf8(path);
}

}  // namespace

JsonFile read_json_file(const fs::path& path) {
  JsonFile file;
  std::error_code ec;
  // A path whose existence cannot be checked, or a file that cannot be read, stays missing.
  if (!fs::exists(path, ec)) return file;
  auto bytes = text::read_file_bytes(path);
  if (!bytes) return file;
  file.bytes = std::move(*bytes);
  const std::string_view text = file.bytes;
  // The EA writes without a byte-order mark; text that starts with one is not its file.
  if (text.starts_with("\xEF\xBB\xBF")) {
    file.state = JsonFile::State::incomplete;
    return file;
  }
  if (!json_text::is_utf8(text)) {
    // Complete JSON apart from its bytes outside ASCII (which only strings may hold) will
    // never become readable; anything else may still be being written.
    std::string masked(text);
    for (char& c : masked) {
      // Non-ASCII bytes are legal only inside strings, so swapping each one for 'x' keeps the
      // structure. A complete object whose string holds byte 0xFF then parses, and the file counts
      // as unusable.
      if (static_cast<unsigned char>(c) >= 0x80) c = 'x';
    }
    if (parses(masked)) {
      file.state = JsonFile::State::unusable;
      file.problem = "not UTF-8";
    } else {
      file.state = JsonFile::State::incomplete;
    }
    return file;
  }
  try {
    file.value = json_text::parse_input(text);
  } catch (const json_text::InvalidJson& e) {
    using Why = json_text::InvalidJson::Why;
    // Any other parse error counts as incomplete, so the file is tried again on the next read.
    if (e.why() == Why::too_deep || e.why() == Why::too_large) {
      // No write in progress ever becomes readable by growing deeper or larger.
      file.state = JsonFile::State::unusable;
      file.problem = e.why() == Why::too_deep ? "nested too deep" : "too large";
    } else {
      file.state = JsonFile::State::incomplete;
    }
    return file;
  }
  if (!file.value.is_object()) {
    file.state = JsonFile::State::unusable;
    file.problem = "the top level is not an object";
    file.value = Json();
    return file;
  }
  file.state = JsonFile::State::ok;
  return file;
}

std::optional<Json> read_json_safe(const fs::path& path) {
  auto file = read_json_file(path);
  if (file.state != JsonFile::State::ok) return std::nullopt;
  return std::move(file.value);
}

double epoch_seconds(clock::TimePoint t) {
  // Whole microseconds divided once: the double nearest to the instant (1741080000.25, not
  // 1741080000.2499998 as a nanosecond count converted first would give).
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
  return static_cast<double>(micros.count()) / 1e6;
}

std::optional<double> file_age_seconds(const fs::path& path, clock::TimePoint now) {
  const auto modified = platform::file_modified_time(path);
  if (!modified) return std::nullopt;
  // A modification time later than now gives a negative age, which passes every "younger than the
  // timeout" test.
  return std::chrono::duration<double>(now - *modified).count();
}

Mt5Exchange::Mt5Exchange(clock::Clock clock) : clock_(std::move(clock)) {}

std::shared_ptr<Mt5Exchange::SignalLane> Mt5Exchange::signal_lane(const std::string& terminal_id) {
  std::lock_guard lock(mutex_);
  // Lanes are made on first use and never removed. The shared_ptr lets write_signal keep using its
  // lane after mutex_ is released.
  auto& slot = signal_lanes_[terminal_id];
  if (!slot) slot = std::make_shared<SignalLane>();
  return slot;
}

std::string signal_document_text(const Signal& signal, double timestamp,
                                 const std::string& datetime) {
  // This branch copies the signal (an empty object when it is not one), sets both members over any
  // existing ones and renders the whole document. An empty object comes here because it has no
  // member for the appended ones to follow.
  if (!signal.is_object() || signal.empty() || signal.contains("timestamp") ||
      signal.contains("datetime")) {
    Json document = signal.is_object() ? signal : Json::object();
    document["timestamp"] = timestamp;
    document["datetime"] = datetime;
    return json_text::signal_file_text(document);
  }
  // The two members go last: the signal's text is closed after them instead of a copy of it
  // being rendered.
  std::string text = json_text::signal_file_text(signal);
  text.resize(text.size() - 2);  // "\n}"
  text += ",\n  \"timestamp\": ";
  text += json_text::real(timestamp);
  text += ",\n  \"datetime\": ";
  // datetime is rendered as a Json string, so it is quoted and escaped.
  text += json_text::signal_file_text(Json(datetime));
  text += "\n}";
  return text;
}

std::string preview_document_text(const Signal& signal, const std::string& datetime) {
  Json document = signal;
  document["timestamp"] = 0;
  document["datetime"] = datetime;
  return json_text::signal_file_text(document);
}

bool Mt5Exchange::write_signal(const std::string& terminal_id, const fs::path& files_dir,
                               const Signal& signal) {
  const auto path = files_dir / kSignalFile;
  const auto lane = signal_lane(terminal_id);
  // The lane lock covers reading the clock, rendering and writing, so two writes to one terminal
  // never interleave.
  std::lock_guard serialised(lane->mutex);
  // The folder is created only when it differs from the last one made for this lane. A failure
  // here throws past the catch below.
  if (lane->made_dir != files_dir) {
    fs::create_directories(files_dir);
    lane->made_dir = files_dir;
  }

  // timestamp and datetime are taken under the terminal's lock, so the EA sees them grow in
  // the order the files were written.
  const auto now = clock_();
  const std::string text = signal_document_text(signal, epoch_seconds(now), clock::iso_local(now));
  try {
    try {
      platform::overwrite_in_place(path, text);
    } catch (const std::exception&) {
      // The folder may have gone since it was made: made again, the write is tried once more.
      std::error_code ec;
      // Only a folder that has vanished is recreated and written once more. If it still exists, or
      // its existence cannot be checked, the first error is rethrown; a failed retry reaches the
      // outer catch.
      if (fs::exists(files_dir, ec) || ec) throw;
      fs::create_directories(files_dir);
      platform::overwrite_in_place(path, text);
    }
  } catch (const std::exception& e) {
    log_.error("Failed to write signal to %s: %s", show(path), e.what());
    return false;
  }
  const auto member = [&](const char* name) {
    // A missing member, or a signal that is not an object, is logged as an empty string; a lot
    // that is not a number is logged as 0.00.
    const auto found = signal.is_object() ? signal.find(name) : signal.end();
    return signal.is_object() && found != signal.end() ? *found : Json("");
  };
  const Json lot = member("lot");
  log_.info("Signal dispatched to %s: %s %s @ lot %.2f", terminal_id, member("action"),
            member("symbol"), lot.is_number() ? lot.get<double>() : 0.0);
  return true;
}

HeartbeatCheck Mt5Exchange::check_heartbeat(const fs::path& files_dir) {
  const auto path = files_dir / kHeartbeatFile;
  auto file = read_json_file(path);
  if (file.state == JsonFile::State::unusable) {
    // The warning is logged only when this content's mark differs from the last one warned about
    // for the path. A bad file left in place warns once and warns again after it changes; without
    // a mark there is no warning.
    const auto mark = mark_of(path, file.bytes);
    bool warn = false;
    {
      std::lock_guard lock(mutex_);
      auto& warned = warned_files_[show(path)];
      if (mark && !(warned == *mark)) {
        warned = *mark;
        warn = true;
      }
    }
    if (warn) {
      log_.warning("Unusable heartbeat file %s (%s): the terminal counts as without heartbeat.",
                   show(path), file.problem);
    }
    return {};
  }
  // Missing, incomplete and empty heartbeats give a result that is not live and has no account
  // figures, and log no warning.
  if (file.state != JsonFile::State::ok || file.value.empty()) return {};
  const auto age = file_age_seconds(path, clock_());
  if (!age) return {};
  return {*age < kHeartbeatTimeout, model::mt5_account_info(file.value)};
}

std::optional<Mt5Exchange::FileMark> Mt5Exchange::mark_of(const fs::path& path,
                                                          const std::string& bytes) {
  const auto modified = platform::file_modified_time(path);
  if (!modified) return std::nullopt;
  return FileMark{bytes.size(), static_cast<std::int64_t>(modified->time_since_epoch().count()),
                  text::fnv1a64(bytes)};
}

void Mt5Exchange::set_result_aside(const fs::path& path, const JsonFile& file) {
  auto aside = path;
  // Renaming with a time stamp clears the result name, so the next read finds the file missing.
  aside += ".bad-" + clock::file_stamp(clock_());
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (!ec) {
    log_.warning("Unusable result file %s (%s) moved aside as %s.", show(path), file.problem,
                 show(aside));
    return;
  }
  // When the rename fails, the file stays and every later read tries again; the warning repeats
  // only when the file's mark changes.
  const auto mark = mark_of(path, file.bytes);
  {
    std::lock_guard lock(mutex_);
    auto& warned = warned_files_[show(path)];
    if (!mark || warned == *mark) return;
    warned = *mark;
  }
  log_.warning("Unusable result file %s (%s) cannot be moved aside: %s", show(path), file.problem,
               ec.message());
}

std::optional<Json> Mt5Exchange::read_execution_results(const fs::path& files_dir) {
  const auto path = files_dir / kResultFile;
  const auto key = show(files_dir);
  auto file = read_json_file(path);
  switch (file.state) {
    // A missing file clears the remembered mark for this folder, so a later result with the same
    // mark is taken normally.
    case JsonFile::State::missing: {
      std::lock_guard lock(mutex_);
      taken_results_.erase(key);
      return std::nullopt;
    }
    case JsonFile::State::incomplete:
      return std::nullopt;
    case JsonFile::State::unusable:
      set_result_aside(path, file);
      return std::nullopt;
    case JsonFile::State::ok:
      break;
  }
  if (file.value.empty()) return std::nullopt;

  const auto mark = mark_of(path, file.bytes);
  {
    std::lock_guard lock(mutex_);
    const auto taken = taken_results_.find(key);
    // The result we took before and could not remove: never handle it twice.
    if (taken != taken_results_.end() && mark && taken->second == *mark) return std::nullopt;
  }
  std::error_code ec;
  // When deletion fails the file is renamed aside. Only if that also fails is its mark remembered,
  // and the check above then skips the file while it stays unchanged.
  fs::remove(path, ec);
  if (ec) {
    auto aside = path;
    aside += ".taken-" + clock::file_stamp(clock_());
    std::error_code rename_ec;
    fs::rename(path, aside, rename_ec);
    if (rename_ec && mark) {
      std::lock_guard lock(mutex_);
      taken_results_[key] = *mark;
    }
    if (rename_ec) {
      log_.warning("Result file %s cannot be removed (%s); it stays and is not taken again.",
                   show(path), ec.message());
    }
  }
  // The object is returned even when the file could not be removed.
  return std::move(file.value);
}

}  // namespace korvane::mt5
