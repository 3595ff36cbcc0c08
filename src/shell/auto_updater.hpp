#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/update_manifest.hpp"
#include "shell/update_status.hpp"
#include "util/logging.hpp"

namespace korvane::shell {

// What the version record announces.
struct VersionRecord {
  std::string version = "1.0";  // as received (a JSON number as its text)
  std::string download_url;     // the package
  std::string manifest_url;     // the signed manifest of that package
};

// Reads a version record's body; throws std::runtime_error when it is not a JSON object.
VersionRecord read_version_record(std::string_view body);

// Checks a downloaded update against the record at `now` (seconds since 1970): the manifest's
// signature must hold for `key`, it must not have expired, its version must be the record's (an
// old signed package is no new version) and the package must match its size and SHA-256.
// Returns the manifest; throws UpdateRefused (ManifestExpired once it expired).
UpdateManifest verify_update(const VersionRecord& record, std::string_view manifest_file,
                             std::string_view package, const UpdatePublicKey& key,
                             std::int64_t now);

// verify_update, then unpacks the package into `install_dir`/tmp_update. Throws UpdateRefused or
// ZipError; nothing is unpacked then.
UpdateManifest stage_update(const VersionRecord& record, std::string_view manifest_file,
                            std::string_view package, const UpdatePublicKey& key,
                            const std::filesystem::path& install_dir, std::int64_t now);

// Whether the running `version` is below the manifest's minimum_version (it must update).
[[nodiscard]] bool below_minimum_version(const UpdateManifest& manifest, std::string_view version);

// The last `count` lines of `install_dir`/update.log (the install script's outcomes).
[[nodiscard]] std::vector<std::string> update_log_tail(const std::filesystem::path& install_dir,
                                                       std::size_t count);

struct UpdaterSettings {
  std::string record_url;                     // https://…/version.json (loopback http for tests)
  std::string current_version;                // CURRENT_VERSION
  std::optional<UpdatePublicKey> public_key;  // none built in: updates are refused
  std::filesystem::path install_dir;          // the executable's folder
  std::function<std::int64_t()> now;          // seconds since 1970; the system clock when empty
};

// The self-updater. The check runs in the background once the HTTP service listens and only
// stages a verified package; the package is installed at the next start, before the service
// listens, or when the trader asks for it. An install either completes (the new version confirms
// it serves) or the install script restores the previous version.
class AutoUpdater {
 public:
  AutoUpdater(UpdaterSettings settings, UpdateStatus& status);

  // At start-up, before the HTTP service listens. Finishes or rolls back what an earlier update
  // left (one line says which): a version started by the install script remembers to confirm;
  // a leftover update.pending or update_backup is rolled back by the script (the process ends);
  // a verified package that waits is installed when `install_waiting` (the process ends);
  // anything else left over is removed.
  void resume_at_start(bool install_waiting);

  // Once the HTTP service listens: a version started by the install script confirms it serves.
  // True when this start confirmed an update (the log-on entry then follows the new program).
  bool confirm_serving();

  // Fetches the record and, when it announces a newer version with a package, downloads,
  // verifies and stages it (never installs). Failures are logged; returns either way.
  void check_for_updates();

  // Installs the staged package now: starts the install script and ends the process through
  // the exit path. Returns false when no verified package waits or the script cannot start.
  bool install_now();

  // The file names, all in the executable's folder.
  static constexpr std::string_view kPackageFile = "update_download.zip";
  static constexpr std::string_view kStagingFolder = "tmp_update";
  static constexpr std::string_view kScriptFile = "apply_update.bat";
  static constexpr std::string_view kLockFile = "update.lock";
  static constexpr std::string_view kBackupFolder = "update_backup";
  static constexpr std::string_view kPendingMarker = "update.pending";
  static constexpr std::string_view kReadyFile = "update.ready";    // the staged version
  static constexpr std::string_view kFailedFile = "update.failed";  // the version rolled back
  static constexpr std::string_view kLogFile = "update.log";
  // The package's files the installation did not hold, one per line: a rollback deletes them
  // even once they were copied (it cannot tell them from the installation's own otherwise).
  static constexpr std::string_view kAddedFile = "update.added";

 private:
  void download_and_stage(const VersionRecord& record);
  // Starts the install script for `action` ("install" or "rollback") and ends the process.
  void run_script(std::string_view action, const std::string& version);
  [[nodiscard]] std::string read_small_file(std::string_view name) const;
  [[nodiscard]] std::int64_t now() const;

  UpdaterSettings settings_;
  UpdateStatus& status_;
  bool confirming_ = false;
  std::mutex staging_;  // the check's staging and an install never overlap
  logging::Logger log_{"updater"};
};

}  // namespace korvane::shell
