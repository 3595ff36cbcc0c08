#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/app_settings.hpp"
#include "model/terminal_settings.hpp"
#include "platform/files.hpp"
#include "util/json_text.hpp"
#include "util/logging.hpp"

namespace korvane {

// Raised by ConfigStore::update while Config/config.json exists but cannot be used.
class ConfigUnusable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where one terminal's settings are stored: by account login when the terminal reports one,
// else by terminal id. An account with an empty login has no record of its own.
struct SettingsRecord {
  enum class Section { terminals, accounts };
  Section section;
  std::string key;

  static SettingsRecord terminal(std::string id) { return {Section::terminals, std::move(id)}; }
  static SettingsRecord account(std::string login) { return {Section::accounts, std::move(login)}; }
};

// One loaded configuration, read-only, with what the signal road reads of it typed once per
// load: the top-level settings, the webhook secret and each stored settings record as
// ConfigStore::settings_of gives it. Shared between threads; built when the file changes.
class ConfigView {
 public:
  // Types `document` (a usable configuration, or the defaults).
  explicit ConfigView(Json document);
  ConfigView(const ConfigView&) = delete;  // its records point into its document
  ConfigView& operator=(const ConfigView&) = delete;

  const Json& document() const { return document_; }
  const AppSettings& app() const { return app_; }
  // The secret as plain text; empty when none is set.
  const std::string& webhook_secret() const { return webhook_secret_; }
  // The dashboard's pause switch (`paused`).
  bool paused() const { return app_.paused; }

  // The settings at `where`, as ConfigStore::settings_of reads them: the record merged with
  // the defaults; the defaults for a record that is missing and for an account without login.
  const TerminalSettings& settings(const SettingsRecord& where) const;
  // True when ConfigStore::settings_of would leave the document as it is at `where`: the record
  // exists and already holds the default members first, in their order (or has no record:
  // an account without login).
  bool settled(const SettingsRecord& where) const;
  // The stored record at `where`; nullptr when there is none.
  const Json* record(const SettingsRecord& where) const;

 private:
  struct Entry {
    SettingsRecord::Section section;
    std::string key;
    const Json* stored;  // into document_
    TerminalSettings settings;
    bool settled;
  };
  const Entry* find(const SettingsRecord& where) const;

  Json document_;
  AppSettings app_;
  std::string webhook_secret_;
  std::vector<Entry> records_;                    // in document order
  std::map<std::string, std::size_t> terminals_;  // key -> index in records_
  std::map<std::string, std::size_t> accounts_;
};

// Owns Config/config.json: where it lies, its defaults, how an older or incomplete file is
// brought up to date, and how it is written. Every caller loads its own copy; whole
// load-change-save cycles go through update() so no concurrent change is lost. The parsed
// document is kept and the file read again only when its size or modification time changed
// (or it was written too recently for its time to tell).
class ConfigStore {
 public:
  // `home` is the executable's directory (or --home): the file is home/Config/config.json.
  explicit ConfigStore(std::filesystem::path home);

  // Creates Config/ and moves an older home/config.json into it. Throws on failure.
  void prepare();

  const std::filesystem::path& config_file() const { return config_file_; }

  // A fresh copy of the document. A missing or unusable file gives the defaults.
  Json load_config();

  // The document as load_config gives it, shared and read-only: for frequent readers that
  // change nothing and need no copy.
  std::shared_ptr<const Json> read_config();

  // Like load_config, but throws ConfigUnusable while the file cannot be used: the callers
  // that send orders use it, so an unusable file never turns into default settings.
  Json load_usable_config();

  // The document typed (see ConfigView), shared and read-only, without a copy. The defaults
  // while the file is missing or unusable.
  std::shared_ptr<const ConfigView> view();
  // Like view, but throws ConfigUnusable while the file cannot be used (as load_usable_config).
  std::shared_ptr<const ConfigView> usable_view();

  // Writes the whole document (credentials protected). This is the explicit replacement of
  // the dashboard and the import: an unusable file is first moved aside as
  // config.json.bad-<YYYYMMDD-HHMMSS>. Throws std::exception on a write failure.
  void save_config(const Json& document);

  // The first start: when the file does not exist, writes the defaults with `first_members`
  // set over them (credentials protected) and answers true; an existing file, usable or not,
  // is left alone. Throws std::exception on a write failure.
  bool create_if_missing(const Json& first_members);

  // One load-change-save cycle under the store lock. Throws ConfigUnusable while the file
  // cannot be used (nothing is written), and std::exception on a write failure. A change
  // that leaves the document as it was writes nothing.
  void update(const std::function<void(Json&)>& change);

  // One load-change-save cycle of settings records: `change` is applied to the settings of
  // each record in `where` (see settings_of and store_settings). Changes are tracked on the
  // typed view: while every record exists merged and `change` leaves its settings as they
  // are, nothing is copied, compared or written. Throws as update.
  void update_settings(const std::vector<SettingsRecord>& where,
                       const std::function<void(TerminalSettings&)>& change);

  // False while the file exists but cannot be used.
  bool usable();

  static const Json& default_config();

  // Why a parsed document could not be used as the configuration ("'terminals' is not an
  // object", ...); empty text when it can.
  static std::string unusable_reason(const Json& document);

  // The settings stored at `where`. The record is first merged with the defaults inside `cfg`
  // (default members first, then its others; created when missing). An account without a
  // login reads as the defaults and leaves `cfg` alone.
  static TerminalSettings settings_of(Json& cfg, const SettingsRecord& where);
  // Merges the record as above, then writes the settings that differ from what it holds.
  static void store_settings(Json& cfg, const SettingsRecord& where,
                             const TerminalSettings& settings);

 private:
  struct Loaded {
    Json document;                           // the defaults while the file is missing or unusable
    std::optional<std::string> file_bytes;   // what the file held, when it was read
    std::string problem;                     // non-empty: the file exists but is unusable
    std::shared_ptr<const Json> shared;      // the same document, when a complete load kept it
    std::shared_ptr<const ConfigView> view;  // its typed view, when a complete load kept it
  };
  // The file's bytes after a complete load, and the document they gave; the file's stamp
  // before they were read and when that was.
  struct LastLoad {
    std::string bytes;
    std::shared_ptr<const ConfigView> view;
    std::shared_ptr<const Json> document;  // aliases the view's document
    std::optional<platform::FileStamp> stamp;
    std::chrono::system_clock::time_point read_at;
  };
  // True when the file still holds the bytes of the last load, by its stamp alone.
  bool unchanged_since_last_load(const std::optional<platform::FileStamp>& stamp) const;
  void remember_load(std::string bytes, Json document,
                     const std::optional<platform::FileStamp>& stamp,
                     std::chrono::system_clock::time_point read_at);
  // `copy_document` false leaves `document` unset when `shared` holds it.
  Loaded load_locked(bool copy_document = true);
  // The view of a load: the kept one, else one made for it (the defaults' is made once).
  static std::shared_ptr<const ConfigView> view_of(Loaded& state);
  // Writes the document's text unless the file already holds it; answers that text.
  std::string write_locked(const Json& document, const std::optional<std::string>& current_bytes);
  std::string render_locked(const Json& document);
  void note_state_locked(const std::string& problem);
  void set_aside_locked();

  std::filesystem::path home_;
  std::filesystem::path config_file_;
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>>
      stored_secrets_;  // key -> (plain, stored)
  std::string last_problem_;
  std::optional<LastLoad> last_load_;
  std::optional<std::string> unwritable_bytes_;  // the file's bytes when a rewrite last failed
  logging::Logger log_{"korvane.config"};
};

}  // namespace korvane
