/*
 * Rehearses installing a release without touching the running program. It reads the version
 * record, checks its version and address schemes, stages the package into a scratch folder, and
 * looks for the executable there. The scratch folder is then removed.
 */
#include "shell/release_check.hpp"

#include <exception>
#include <system_error>

#include "platform/https_client_rules.hpp"
#include "shell/auto_updater.hpp"

namespace korvane::shell {

std::string release_refusal(const ReleaseFiles& files, std::string_view version,
                            const std::optional<UpdatePublicKey>& key, std::int64_t now,
                            const std::filesystem::path& scratch) {
  if (!key) return "this program carries no update public key: it refuses every update";
  std::string refusal;
  try {
    const auto record = read_version_record(files.record);
    // The refusals returned early here come before anything is staged, so they skip the cleanup
    // below.
    if (record.version != version) {
      return "the version record announces " + record.version + ", the program is " +
             std::string(version);
    }
    for (const auto& url : {record.download_url, record.manifest_url}) {
      // Published addresses are HTTPS (loopback http serves the tests only).
      const auto parts = platform::split_url(url);
      if (!parts || parts->scheme != "https") {
        return "the version record names an address the update check refuses: \"" + url + "\"";
      }
    }
    (void)stage_update(record, files.manifest, files.package, *key, scratch, now);
    // Through the error_code overload, a failed check reads as "not a regular file" instead of
    // throwing.
    std::error_code error;
    if (!std::filesystem::is_regular_file(scratch / AutoUpdater::kStagingFolder / "Korvane.exe",
                                          error)) {
      refusal = "the package holds no Korvane.exe for the install script to start";
    }
  } catch (const std::exception& e) {
    // Anything the record reading or the staging throws becomes the refusal text, and the scratch
    // folder is still removed below.
    refusal = e.what();
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return refusal;
}

}  // namespace korvane::shell
