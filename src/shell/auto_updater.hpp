#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/latest_version.hpp"
#include "shell/update_manifest.hpp"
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

// Checks a downloaded update against the record: the manifest's signature must hold for `key`,
// its version must be the record's (an old signed package is no new version) and the package
// must match its size and SHA-256. Throws UpdateRefused.
void verify_update(const VersionRecord& record, std::string_view manifest_file,
                   std::string_view package, const UpdatePublicKey& key);

// Verifies a downloaded update against the record and the signed manifest, then unpacks it into
// `install_dir`/tmp_update. The manifest's signature must hold for `key`, its version must be
// the record's (an old signed package is no new version) and the package must match its size
// and SHA-256 before anything is unpacked. Throws UpdateRefused or ZipError; nothing is
// unpacked then.
void stage_update(const VersionRecord& record, std::string_view manifest_file,
                  std::string_view package, const UpdatePublicKey& key,
                  const std::filesystem::path& install_dir);

struct UpdaterSettings {
  std::string record_url;                     // https://…/version.json (loopback http for tests)
  std::string current_version;                // CURRENT_VERSION
  std::optional<UpdatePublicKey> public_key;  // none built in: updates are refused
  std::filesystem::path install_dir;          // the executable's folder
};

// The start-up update check. Once per start, on the main thread, before any other thread.
class AutoUpdater {
 public:
  AutoUpdater(UpdaterSettings settings, LatestVersion& latest);

  // Fetches the record and, when it announces a newer version with a package, downloads,
  // verifies and stages it, starts the script that installs it and ends the process. Returns
  // when there is nothing to do, when this system does not replace its own files, or when
  // anything failed (logged).
  void check_for_updates();

  // The file names, all in the executable's folder.
  static constexpr std::string_view kPackageFile = "update_download.zip";
  static constexpr std::string_view kStagingFolder = "tmp_update";
  static constexpr std::string_view kScriptFile = "apply_update.bat";
  static constexpr std::string_view kLockFile = "update.lock";

 private:
  void download_and_apply_update(const VersionRecord& record);

  UpdaterSettings settings_;
  LatestVersion& latest_;
  logging::Logger log_{"updater"};
};

}  // namespace korvane::shell
