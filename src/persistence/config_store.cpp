/*
 * Loads, checks and rewrites the configuration at Config/config.json, and keeps the last load (its
 * bytes, document, typed view and file stamp) so later loads of an unchanged file or unchanged
 * bytes reuse it. load_locked does the work: stamp check, read, UTF-8 and JSON check, structure
 * check, merge with defaults, removal of symbol_map pairs without a target, opening of sealed
 * credentials, then a write-back through write_locked, whose render_locked seals the credentials
 * again. Each public ConfigStore method takes mutex_ before calling any *_locked helper, and those
 * helpers assume it is held. ConfigView indexes the terminal and account records by key, each with
 * typed settings and a flag for whether it is already merged. The update methods write only when
 * something changes, then remember the written document as the new last load.
 */
#include "persistence/config_store.hpp"

#include <algorithm>

#include "model/symbol_rules.hpp"
#include "platform/files.hpp"
#include "platform/secrets.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace korvane {
namespace {

// Held open in memory and sealed on disk: load_locked opens these members and render_locked seals
// them again.
constexpr const char* kCredentials[] = {"webhook_secret", "tv_session_id"};
// Above any configuration an import (10 MiB at most) or the dashboard writes.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} * 1024 * 1024;

// Built once through default_config's static; merge_defaults takes its member order first, so a
// loaded document starts with these members.
Json make_default_config() {
  Json cfg = Json::object();
  cfg["webhook_secret"] = "";
  cfg["tv_session_id"] = "";
  cfg["poll_interval"] = 1.0;
  Json symbol_map = Json::object();
  for (const char* s : {"BTCUSD", "ETHUSD", "EURUSD", "GBPUSD", "USDJPY", "XAUUSD"}) {
    symbol_map[s] = s;
  }
  cfg["symbol_map"] = symbol_map;
  cfg["nt8_connections"] = Json::array({Json{{"ip", "127.0.0.1"}, {"port", 9091}}});
  cfg["terminals"] = Json::object();
  cfg["accounts"] = Json::object();
  return cfg;
}

// What makes a parsed document unusable: empty text when it can be used.
std::string structure_problem(const Json& stored) {
  // Only the top level and the two record sections are checked; a missing section is fine, other
  // members' types are not checked, and the first problem found is returned.
  if (!stored.is_object()) return "the top level is not an object";
  for (const char* section : {"terminals", "accounts"}) {
    if (!stored.contains(section)) continue;
    const Json& records = stored[section];
    if (!records.is_object()) return std::string("'") + section + "' is not an object";
    for (const auto& [key, record] : records.items()) {
      if (!record.is_object()) {
        return std::string("the record '") + key + "' in '" + section + "' is not an object";
      }
    }
  }
  return {};
}

// Default members come first with stored values winning, then the stored members the defaults
// lack, so unknown members survive a load.
Json merge_defaults(const Json& stored) {
  const Json& defaults = ConfigStore::default_config();
  Json loaded = Json::object();
  for (const auto& [key, value] : defaults.items()) {
    loaded[key] = stored.contains(key) ? stored[key] : value;
  }
  for (const auto& [key, value] : stored.items()) {
    if (!loaded.contains(key)) loaded[key] = value;
  }

  // A stored non-object symbol_map was already copied as is above; an object map is merged pair by
  // pair, e.g. stored {"BTCUSD":"XBTUSD","SOLUSD":"SOLUSD"} gives the six defaults with BTCUSD
  // mapped to XBTUSD, plus SOLUSD.
  if (!stored.contains("symbol_map") || stored["symbol_map"].is_object()) {
    const Json stored_map = stored.value("symbol_map", Json::object());
    Json merged = defaults["symbol_map"];
    for (const auto& [key, value] : stored_map.items()) merged[key] = value;
    loaded["symbol_map"] = merged;
  }

  if (!stored.contains("nt8_connections")) {
    loaded["nt8_connections"] = Json::array(
        {Json{{"ip", stored.contains("nt8_ip") ? stored["nt8_ip"] : Json("127.0.0.1")},
              {"port", stored.contains("nt8_port") ? stored["nt8_port"] : Json(9091)}}});
  }
  for (const char* legacy : {"nt8_enabled", "nt8_port", "nt8_ip"}) loaded.erase(legacy);

  // Only object records reach backfill_on_load; anything else in a section is left as stored.
  for (const char* section : {"terminals", "accounts"}) {
    Json& records = loaded[section];
    if (!records.is_object()) continue;
    for (auto& [key, record] : records.items()) {
      if (record.is_object()) backfill_on_load(record);
    }
  }
  return loaded;
}

// The stored record at `where`, merged with the defaults: default members first (stored values
// win), then the record's others. Created with the defaults when missing.
Json& merged_record(Json& cfg, const SettingsRecord& where) {
  // A missing or non-object section becomes an empty object, a missing record becomes a copy of
  // the defaults, and a non-object record is replaced by the defaults alone. The result is a
  // reference into cfg.
  const char* section =
      where.section == SettingsRecord::Section::accounts ? "accounts" : "terminals";
  if (!cfg.contains(section) || !cfg[section].is_object()) cfg[section] = Json::object();
  Json& records = cfg[section];
  const Json& defaults = default_settings_record();
  if (!records.contains(where.key)) return records[where.key] = defaults;
  Json& stored = records[where.key];
  Json merged = Json::object();
  const bool is_object = stored.is_object();
  for (const auto& [member, value] : defaults.items()) {
    merged[member] = is_object && stored.contains(member) ? stored[member] : value;
  }
  if (is_object) {
    for (const auto& [member, value] : stored.items()) {
      if (!merged.contains(member)) merged[member] = value;
    }
  }
  return stored = std::move(merged);
}

// A terminal always has a record; an account has one only with a non-empty key, otherwise the
// defaults are used and nothing is stored.
bool has_record(const SettingsRecord& where) {
  return where.section == SettingsRecord::Section::terminals || !where.key.empty();
}

// True when merged_record would leave `stored` as it is: an object whose first members are the
// default members, in their order.
bool merged_already(const Json& stored) {
  // Only member names and their order are compared, not values. With defaults {a,b}: stored
  // {a,b,c} passes, {b,a} fails because merging would reorder it.
  if (!stored.is_object()) return false;
  const Json& defaults = default_settings_record();
  if (stored.size() < defaults.size()) return false;
  auto member = stored.items().begin();
  for (const auto& [key, value] : defaults.items()) {
    if (member.key() != key) return false;
    ++member;
  }
  return true;
}

const TerminalSettings& default_settings() {
  static const TerminalSettings settings = TerminalSettings::from_record(default_settings_record());
  return settings;
}

}  // namespace

// Each entry keeps a pointer to its record inside document_, which the view owns, so record()
// stays valid while the view lives; a webhook_secret that is not a string leaves webhook_secret_
// as it is.
ConfigView::ConfigView(Json document)
    : document_(std::move(document)), app_(AppSettings::from_config(document_)) {
  const auto secret = document_.find("webhook_secret");
  if (secret != document_.end() && secret->is_string())
    webhook_secret_ = secret->get<std::string>();
  for (const auto section :
       {SettingsRecord::Section::terminals, SettingsRecord::Section::accounts}) {
    const char* name = section == SettingsRecord::Section::accounts ? "accounts" : "terminals";
    const auto records = document_.find(name);
    if (records == document_.end() || !records->is_object()) continue;
    auto& index = section == SettingsRecord::Section::accounts ? accounts_ : terminals_;
    for (const auto& [key, stored] : records->items()) {
      // A record that is not yet merged is merged in a scratch document, so document_ stays as
      // read while the settings match what settings_of would give after merging.
      const bool settled = merged_already(stored);
      TerminalSettings settings;
      if (settled) {
        settings = TerminalSettings::from_record(stored);
      } else {
        Json alone = Json::object();  // the record merged on its own, as settings_of would
        alone[name][key] = stored;
        settings = TerminalSettings::from_record(merged_record(alone, {section, key}));
      }
      // The index holds positions, not pointers, so later push_backs that move records_ do not
      // invalidate it.
      index[key] = records_.size();
      records_.push_back({section, key, &stored, std::move(settings), settled});
    }
  }
}

const ConfigView::Entry* ConfigView::find(const SettingsRecord& where) const {
  const auto& index = where.section == SettingsRecord::Section::accounts ? accounts_ : terminals_;
  const auto it = index.find(where.key);
  return it == index.end() ? nullptr : &records_[it->second];
}

// An account without a key and any unknown key read as the defaults.
const TerminalSettings& ConfigView::settings(const SettingsRecord& where) const {
  if (!has_record(where)) return default_settings();
  const Entry* entry = find(where);
  return entry ? entry->settings : default_settings();
}

// A place without a record counts as settled (nothing to write); an unknown key does not, so
// update_settings will write it.
bool ConfigView::settled(const SettingsRecord& where) const {
  if (!has_record(where)) return true;
  const Entry* entry = find(where);
  return entry && entry->settled;
}

// Unlike settings(), there is no has_record test: an unknown key or an empty account key gives
// null.
const Json* ConfigView::record(const SettingsRecord& where) const {
  const Entry* entry = find(where);
  return entry ? entry->stored : nullptr;
}

namespace {

// Named relative to the home: an answer never shows where Korvane is installed (the Windows
// user name is part of that path).
ConfigUnusable unusable(const std::string& problem) {
  return ConfigUnusable("Config/config.json cannot be used: " + problem);
}

}  // namespace

// The configuration file is home/Config/config.json.
ConfigStore::ConfigStore(std::filesystem::path home)
    : home_(std::move(home)), config_file_(home_ / "Config" / "config.json") {}

const Json& ConfigStore::default_config() {
  static const Json value = make_default_config();
  return value;
}

std::string ConfigStore::unusable_reason(const Json& document) {
  return structure_problem(document);
}

// A config.json at the home's top is moved into Config only when Config holds none; otherwise both
// stay. Filesystem errors throw.
void ConfigStore::prepare() {
  std::filesystem::create_directories(config_file_.parent_path());
  const auto older = home_ / "config.json";
  if (std::filesystem::exists(older) && !std::filesystem::exists(config_file_)) {
    std::filesystem::rename(older, config_file_);
  }
}

// A modification time this close to the moment the file was read may not tell a later write
// apart: file systems stamp with a coarse clock (ext4: one scheduler tick).
constexpr auto kStampSettling = std::chrono::milliseconds(100);

// The stamp is trusted only when it equals the last one and the modification is over 100 ms older
// than that read: modified at t and read at t+70 ms still means reading the bytes again, read at
// t+150 ms does not.
bool ConfigStore::unchanged_since_last_load(const std::optional<platform::FileStamp>& stamp) const {
  return last_load_ && stamp && last_load_->stamp == stamp &&
         stamp->modified + kStampSettling < last_load_->read_at;
}

// The aliasing shared_ptr points at the view's document while sharing the view's ownership, so the
// document handed out keeps the whole view alive without a copy.
void ConfigStore::remember_load(std::string bytes, Json document,
                                const std::optional<platform::FileStamp>& stamp,
                                std::chrono::system_clock::time_point read_at) {
  auto view = std::make_shared<const ConfigView>(std::move(document));
  std::shared_ptr<const Json> shared(view, &view->document());
  last_load_ = LastLoad{std::move(bytes), std::move(view), std::move(shared), stamp, read_at};
}

// With copy_document false, the cached paths leave result.document empty and callers use shared
// and view. A problem yields defaults plus the file's bytes, with no shared document or view.
ConfigStore::Loaded ConfigStore::load_locked(bool copy_document) {
  Loaded result;
  const auto read_at = std::chrono::system_clock::now();
  const auto stamp = platform::file_stamp(config_file_);
  if (unchanged_since_last_load(stamp)) {
    note_state_locked({});
    if (copy_document) result.document = *last_load_->document;
    result.shared = last_load_->document;
    result.view = last_load_->view;
    result.file_bytes = last_load_->bytes;
    return result;
  }
  std::error_code ec;
  // A missing file reads as the defaults, without a problem, file bytes or write. An error from
  // exists falls through to the read, which then reports it.
  if (!stamp && !std::filesystem::exists(config_file_, ec)) {
    note_state_locked({});
    result.document = default_config();
    return result;
  }
  // The file is closed again before any write-back: Windows refuses to replace an open file.
  auto read = text::read_file_bytes(config_file_);
  if (!read) {
    result.problem = "it cannot be read";
    note_state_locked(result.problem);
    result.document = default_config();
    return result;
  }
  std::string bytes = std::move(*read);
  // Unchanged bytes give the document of the last load: parsing, merging, opening the
  // credentials and rendering again would give the same, and the webhook loads it often.
  if (last_load_ && last_load_->bytes == bytes) {
    note_state_locked({});
    // Taking the new stamp and read time lets the next load stop at the stamp check.
    last_load_->stamp = stamp;
    last_load_->read_at = read_at;
    if (copy_document) result.document = *last_load_->document;
    result.shared = last_load_->document;
    result.view = last_load_->view;
    result.file_bytes = std::move(bytes);
    return result;
  }
  // Dropped before parsing so that bytes which fail never get the old document handed out for
  // them.
  last_load_.reset();
  result.document = default_config();
  result.file_bytes = bytes;
  std::string_view text = bytes;
  // The BOM is skipped only for checking and parsing; file_bytes keeps it, so the write-back
  // compares against the bytes as read.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a BOM from a hand edit
  Json stored;
  if (!json_text::is_utf8(text)) {
    result.problem = "it is not UTF-8 text";
  } else {
    try {
      // Edited by hand at times: read as outside text, so a file nested too deep is refused
      // rather than copied.
      stored = json_text::parse_input(text, kMaxConfigBytes);
      result.problem = structure_problem(stored);
    } catch (const json_text::InvalidJson& e) {
      // A syntax error gets a fixed text; every other InvalidJson kind adds its message.
      result.problem = e.why() == json_text::InvalidJson::Why::syntax
                           ? std::string("it is not valid JSON")
                           : std::string("it is not usable JSON: ") + e.what();
    }
  }
  // Logged only on a change of state; a problem returns here with the defaults as the document.
  note_state_locked(result.problem);
  if (!result.problem.empty()) return result;

  Json loaded = merge_defaults(stored);
  // A pair that names no symbol would send its orders without one: it is dropped here (a
  // dashboard save refuses it), and the file is rewritten without it.
  if (const auto keys = model::keys_without_target(loaded["symbol_map"]); !keys.empty()) {
    std::string names;
    for (const auto& key : keys) {
      loaded["symbol_map"].erase(key);
      names += (names.empty() ? "'" : ", '") + model::printable_symbol(key) + "'";
    }
    log_.warning("symbol_map: pairs without a target symbol skipped and removed: %s", names);
  }
  // stored_secrets_ maps a key to its open and sealed text, so render_locked writes the same
  // sealed text back while the open value is unchanged, keeping the file bytes stable.
  for (const char* key : kCredentials) {
    Json& value = loaded[key];
    if (!value.is_string() || !platform::is_protected_secret(value.get<std::string>())) continue;
    const std::string stored_text = value.get<std::string>();
    if (auto plain = platform::unprotect_secret(stored_text)) {
      stored_secrets_[key] = {*plain, stored_text};
      value = *plain;
    } else {
      // Never hand out the stored bytes; keep them on disk until the user sets a new value.
      if (stored_secrets_[key] != std::pair<std::string, std::string>{"", stored_text}) {
        log_.warning(
            "The stored %s cannot be opened by this user on this machine; it reads as "
            "empty until it is set again.",
            key);
      }
      // Remembered as empty open text with the sealed text, so an empty value renders back as the
      // sealed text; the warning appears once for each sealed text.
      stored_secrets_[key] = {"", stored_text};
      value = "";
    }
  }
  result.document = loaded;
  // If the write changed the file, its new stamp and time are remembered, otherwise the read's. On
  // failure the loaded document is still returned but nothing is cached, so every load parses and
  // tries again.
  try {
    std::string written = write_locked(loaded, result.file_bytes);
    const bool wrote = written != *result.file_bytes;
    remember_load(written, std::move(loaded), wrote ? platform::file_stamp(config_file_) : stamp,
                  wrote ? std::chrono::system_clock::now() : read_at);
    result.file_bytes = std::move(written);
    result.shared = last_load_->document;
    result.view = last_load_->view;
    unwritable_bytes_.reset();
  } catch (const std::exception& e) {
    // The document read is still the user's: hand it out rather than defaults. Said once
    // for each state of the file: every load tries again.
    if (unwritable_bytes_ != bytes) {
      log_.error("Could not rewrite %s: %s", config_file_.string(), e.what());
      unwritable_bytes_ = bytes;
    }
  }
  return result;
}

// Example: a new webhook_secret "abc" is sealed to S and remembered as {"abc",S}; the next render
// with "abc" writes S without sealing again. An empty value not remembered is written empty, and a
// failed seal throws.
std::string ConfigStore::render_locked(const Json& document) {
  Json out = document;
  for (const char* key : kCredentials) {
    if (!out.contains(key) || !out[key].is_string()) continue;
    const std::string plain = out[key].get<std::string>();
    const auto known = stored_secrets_.find(key);
    if (known != stored_secrets_.end() && known->second.first == plain) {
      out[key] = known->second.second;  // unchanged: keep the stored text
      continue;
    }
    if (plain.empty()) continue;
    auto sealed = platform::protect_secret(plain);
    if (!sealed) throw std::runtime_error(std::string("cannot protect ") + key);
    stored_secrets_[key] = {plain, *sealed};
    out[key] = *sealed;
  }
  return json_text::file_text(out);
}

// Without current bytes the file is always written; otherwise only when the rendered text differs.
std::string ConfigStore::write_locked(const Json& document,
                                      const std::optional<std::string>& current_bytes) {
  std::string text = render_locked(document);
  if (!current_bytes || *current_bytes != text) platform::write_file_atomic(config_file_, text);
  return text;
}

// Only a change between usable and unusable, or between two problems, is logged.
void ConfigStore::note_state_locked(const std::string& problem) {
  if (problem == last_problem_) return;
  if (!problem.empty()) {
    log_.error(
        "%s cannot be used (%s): no order is sent until it is fixed or replaced from the "
        "dashboard.",
        config_file_.string(), problem);
  } else {
    log_.info("%s can be used again.", config_file_.string());
  }
  last_problem_ = problem;
}

// The unusable file gets a time-stamped suffix rather than being overwritten; a failed rename
// throws.
void ConfigStore::set_aside_locked() {
  auto aside = config_file_;
  aside += ".bad-" + clock::file_stamp(clock::system_now());
  std::filesystem::rename(config_file_, aside);
  log_.warning("The unusable configuration file was moved aside as %s.", aside.string());
}

Json ConfigStore::load_config() {
  std::lock_guard lock(mutex_);
  return load_locked().document;
}

// The cached shared document when there is one, otherwise a new shared copy of whatever
// load_locked returned (defaults on a problem).
std::shared_ptr<const Json> ConfigStore::read_config() {
  std::lock_guard lock(mutex_);
  Loaded state = load_locked(false);
  return state.shared ? state.shared : std::make_shared<const Json>(std::move(state.document));
}

Json ConfigStore::load_usable_config() {
  std::lock_guard lock(mutex_);
  Loaded state = load_locked();
  if (!state.problem.empty()) {
    throw unusable(state.problem);
  }
  return std::move(state.document);
}

// An unusable file that exists is moved aside before the write, so its bytes survive, and the
// write is then unconditional; a usable file is compared first and left alone when the text is the
// same. The document itself is not checked here.
void ConfigStore::save_config(const Json& document) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> current;
  {
    Loaded state = load_locked();
    if (!state.problem.empty()) {
      if (state.file_bytes) set_aside_locked();
    } else {
      current = state.file_bytes;
    }
  }
  write_locked(document, current);
  // The next load reads what was saved: the dashboard's document may lack defaults.
  last_load_.reset();
  note_state_locked({});
}

// An error while checking existence counts as existing, so nothing is written; the given members
// replace default ones at the top level.
bool ConfigStore::create_if_missing(const Json& first_members) {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (std::filesystem::exists(config_file_, ec) || ec) return false;
  Json document = default_config();
  for (const auto& [key, value] : first_members.items()) document[key] = value;
  write_locked(document, std::nullopt);
  last_load_.reset();
  return true;
}

// The change runs on a copy. With a cached shared document an equal result writes nothing; without
// one (e.g. a missing file) the result is always written, then remembered as the last load.
void ConfigStore::update(const std::function<void(Json&)>& change) {
  std::lock_guard lock(mutex_);
  Loaded state = load_locked();
  if (!state.problem.empty()) {
    throw unusable(state.problem);
  }
  change(state.document);
  if (state.shared && state.document == *state.shared) return;
  std::string text = write_locked(state.document, state.file_bytes);
  remember_load(std::move(text), std::move(state.document), platform::file_stamp(config_file_),
                std::chrono::system_clock::now());
}

// Two phases: whether to write is decided on the typed view, without copying the document; only
// then is the JSON copied and each record changed.
void ConfigStore::update_settings(const std::vector<SettingsRecord>& where,
                                  const std::function<void(TerminalSettings&)>& change) {
  std::lock_guard lock(mutex_);
  Loaded state = load_locked(false);
  if (!state.problem.empty()) {
    throw unusable(state.problem);
  }
  // Decided on the typed view of the current document: a record that exists merged and whose
  // settings the change leaves as they read needs nothing.
  const auto view = view_of(state);
  // (A settled record reads as its typed settings, so comparing with those is comparing
  // with the record.)
  const bool needed = std::any_of(where.begin(), where.end(), [&](const SettingsRecord& at) {
    if (!has_record(at)) return false;
    if (!view->settled(at)) return true;
    const TerminalSettings& stored = view->settings(at);
    TerminalSettings settings = stored;
    change(settings);
    return !settings.same_values(stored);
  });
  if (!needed) return;
  // The cached document is const and shared with readers, so it is copied before the change.
  Json document = state.shared ? Json(*state.shared) : std::move(state.document);
  for (const auto& at : where) {
    TerminalSettings settings = settings_of(document, at);
    change(settings);
    store_settings(document, at, settings);
  }
  std::string text = write_locked(document, state.file_bytes);
  remember_load(std::move(text), std::move(document), platform::file_stamp(config_file_),
                std::chrono::system_clock::now());
}

// A cached view first, then a view of the shared document. Only a missing file whose document
// equals the defaults gets the static defaults view; anything else gets a fresh view.
std::shared_ptr<const ConfigView> ConfigStore::view_of(Loaded& state) {
  if (state.view) return state.view;
  if (state.shared) return std::make_shared<const ConfigView>(*state.shared);
  if (state.problem.empty() && !state.file_bytes) {
    // The file is missing: the defaults, typed once.
    static const auto defaults = std::make_shared<const ConfigView>(default_config());
    if (state.document == default_config()) return defaults;
  }
  return std::make_shared<const ConfigView>(std::move(state.document));
}

std::shared_ptr<const ConfigView> ConfigStore::view() {
  std::lock_guard lock(mutex_);
  Loaded state = load_locked(false);
  return view_of(state);
}

std::shared_ptr<const ConfigView> ConfigStore::usable_view() {
  std::lock_guard lock(mutex_);
  Loaded state = load_locked(false);
  if (!state.problem.empty()) {
    throw unusable(state.problem);
  }
  return view_of(state);
}

bool ConfigStore::usable() {
  std::lock_guard lock(mutex_);
  return load_locked().problem.empty();
}

// Merges the record into cfg (creating it when missing), so reading settings through this also
// changes the document.
TerminalSettings ConfigStore::settings_of(Json& cfg, const SettingsRecord& where) {
  if (!has_record(where)) return TerminalSettings::from_record(default_settings_record());
  return TerminalSettings::from_record(merged_record(cfg, where));
}

// An account without a key is ignored; otherwise the settings are written into the merged record
// in cfg.
void ConfigStore::store_settings(Json& cfg, const SettingsRecord& where,
                                 const TerminalSettings& settings) {
  if (has_record(where)) settings.write_changes_to(merged_record(cfg, where));
}

}  // namespace korvane
