/*
 * Keeps the installation current by fetching a small JSON version record and, when it names a
 * newer version, a signed manifest and a package. The manifest and package are verified, then the
 * package is extracted into a staging folder in the install directory and a ready file is written.
 * Installing and rolling back are both handed to a generated script, started detached with its
 * parameters in environment variables, after which this process exits. At the next start,
 * resume_at_start reads the marker files and folders left behind to confirm, roll back, discard or
 * install. The staging_ mutex keeps extraction in download_and_stage from overlapping install_now.
 */
#include "shell/auto_updater.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "platform/desktop.hpp"
#include "platform/files.hpp"
#include "platform/https_client.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "platform/self_update.hpp"
#include "shell/update_package.hpp"
#include "shell/update_script.hpp"
#include "shell/update_version.hpp"
#include "util/json_text.hpp"

namespace korvane::shell {
namespace {

// Size caps passed to the HTTPS client for each download: 64 KiB for the record, 16 KiB for the
// manifest and 64 MiB for the package.
constexpr std::chrono::seconds kRecordTimeout{10};
constexpr std::chrono::seconds kDownloadTimeout{60};
constexpr std::size_t kMaxRecordBytes = std::size_t{64} * 1024;
constexpr std::size_t kMaxManifestBytes = std::size_t{16} * 1024;
constexpr std::size_t kMaxPackageBytes = std::size_t{64} * 1024 * 1024;

// A missing or null member gives the fallback, and a non-string is written as its JSON text. For
// example, "version": 2 becomes "2".
std::string text_member(const Json& record, const char* name, std::string fallback) {
  if (!record.contains(name) || record[name].is_null()) return fallback;
  const auto& value = record[name];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// One GET that must answer 200; throws std::runtime_error otherwise.
std::string fetch(platform::HttpsRequest request) {
  // Plain-HTTP addresses are refused before any request unless they are loopback, and redirects
  // are limited to HTTPS.
  if (!platform::is_secure_or_loopback_url(request.url)) {
    throw std::runtime_error("endereço sem HTTPS recusado: " + request.url);
  }
  request.redirects = platform::RedirectRule::https_only;
  auto response = platform::https_get(request);
  // Transport errors come back in response.error and are raised before the status is looked at.
  if (!response.error.empty()) throw std::runtime_error(response.error);
  if (response.status != 200) {
    throw std::runtime_error("HTTP " + std::to_string(response.status) + " de " + request.url);
  }
  return std::move(response.body);
}

// The stream is closed before it is checked, so an error while flushing also counts as a failed
// write.
void write_binary(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("não foi possível gravar " + platform::path_utf8(path));
}

// A missing file reads as an empty string. Trailing CR, LF and spaces are stripped, so a ready
// file holding "1.2.0\r\n" compares equal to "1.2.0".
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

void remove_all_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// The files below `folder`, relative to it with '/' between parts.
std::vector<std::string> files_below(const std::filesystem::path& folder) {
  std::vector<std::string> files;
  std::error_code error;
  // A missing folder gives an empty list. Errors met while walking a folder that exists are thrown
  // by the iterator.
  if (!std::filesystem::is_directory(folder, error)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    auto name = platform::path_utf8(entry.path().lexically_relative(folder));
    // Windows separators are turned into '/', so "bin\x.dll" becomes "bin/x.dll".
    std::replace(name.begin(), name.end(), '\\', '/');
    files.push_back(std::move(name));
  }
  return files;
}

}  // namespace

VersionRecord read_version_record(std::string_view body) {
  Json record;
  try {
    // Text that does not parse leaves record null.
    record = json_text::parse_input(body);
  } catch (const json_text::InvalidJson&) {
    // Refused below, like any record that is no object.
  }
  if (!record.is_object()) throw std::runtime_error("o registro de versão não é um objeto JSON");
  // A record without a version counts as version "1.0". Missing URLs become empty strings, which
  // the callers refuse or treat as "nothing to download".
  return {.version = text_member(record, "version", "1.0"),
          .download_url = text_member(record, "download_url", ""),
          .manifest_url = text_member(record, "manifest_url", "")};
}

UpdateManifest verify_update(const VersionRecord& record, std::string_view manifest_file,
                             std::string_view package, const UpdatePublicKey& key,
                             std::int64_t now) {
  // The order is: signature, validity times, version match with the record, then the package
  // against the manifest. Any failure throws.
  auto manifest = verify_manifest(manifest_file, key);
  check_manifest_times(manifest, now);
  // Ties the signed manifest to the record, so a validly signed manifest for some other version is
  // not accepted for this one.
  if (manifest.version != record.version) {
    throw UpdateRefused("o manifesto assinado é da versão " + manifest.version + ", não da " +
                        record.version);
  }
  verify_package(manifest, package);
  return manifest;
}

UpdateManifest stage_update(const VersionRecord& record, std::string_view manifest_file,
                            std::string_view package, const UpdatePublicKey& key,
                            const std::filesystem::path& install_dir, std::int64_t now) {
  auto manifest = verify_update(record, manifest_file, package, key, now);
  extract_update_package(package, install_dir / AutoUpdater::kStagingFolder);
  return manifest;
}

// An empty minimum means no minimum. Otherwise the running version is too old when the minimum is
// newer than it.
bool below_minimum_version(const UpdateManifest& manifest, std::string_view version) {
  return !manifest.minimum_version.empty() && is_newer(manifest.minimum_version, version);
}

std::vector<std::string> update_log_tail(const std::filesystem::path& install_dir,
                                         std::size_t count) {
  std::ifstream in(install_dir / AutoUpdater::kLogFile, std::ios::binary);
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    last.push_back(std::move(line));
    if (last.size() > count) last.pop_front();
  }
  return {last.begin(), last.end()};
}

AutoUpdater::AutoUpdater(UpdaterSettings settings, UpdateStatus& status)
    : settings_(std::move(settings)), status_(status) {}

// settings_.now, when set, replaces the system clock for the manifest time checks.
std::int64_t AutoUpdater::now() const {
  if (settings_.now) return settings_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string AutoUpdater::read_small_file(std::string_view name) const {
  return read_text(settings_.install_dir / name);
}

// Runs at start-up and decides, from what a previous update left in the install directory, whether
// to confirm, roll back, discard or install.
void AutoUpdater::resume_at_start(bool install_waiting) {
  if (!platform::replaces_own_files()) return;
  const auto& dir = settings_.install_dir;
  const auto exists = [&dir](std::string_view name) {
    std::error_code ignored;
    return std::filesystem::exists(dir / name, ignored);
  };
  // The pending marker together with the confirm variable set to "1" means this process was
  // launched by the install script. It must later call confirm_serving.
  if (exists(kPendingMarker) &&
      platform::environment_variable(std::string(update_env::kConfirm)) == "1") {
    // Started by the install script: the marker takes this process's id, so the script can end
    // it should it never serve.
    std::ofstream(dir / kPendingMarker, std::ios::trunc)
        << platform::current_process_id() << "\r\n";
    confirming_ = true;
    return;
  }
  const auto waiting = read_small_file(kReadyFile);
  // A pending marker without that variable, or a leftover backup folder, means an install stopped
  // part way, so the previous version is restored.
  if (exists(kPendingMarker) || exists(kBackupFolder)) {
    log_.warning("🔄 Uma atualização (%s) foi interrompida: restaurando a versão anterior.",
                 waiting.empty() ? "?" : waiting);
    run_script("rollback", waiting);
    return;
  }
  // Package files and added lists from an earlier run are not needed once no install is in
  // progress.
  remove_all_quietly(dir / kPackageFile);
  remove_all_quietly(dir / kAddedFile);
  // Without a staging folder, a ready file names nothing that can be installed.
  if (!exists(kStagingFolder)) {
    std::error_code ignored;
    std::filesystem::remove(dir / kReadyFile, ignored);
    return;
  }
  // The staged version is discarded when no ready file names it, when it already failed once, or
  // when it is not newer than the running version. An extraction cut short before the ready file
  // was written lands here.
  if (waiting.empty() || waiting == read_small_file(kFailedFile) ||
      !is_newer(waiting, settings_.current_version)) {
    log_.info("🧹 Atualização incompleta ou já vencida descartada (%s).",
              waiting.empty() ? std::string(kStagingFolder) : waiting);
    remove_all_quietly(dir / kStagingFolder);
    remove_all_quietly(dir / kReadyFile);
    return;
  }
  status_.set_ready(waiting);
  // Otherwise the staged version is only reported as ready and waits for install_now.
  if (!install_waiting) return;
  log_.warning("🔄 Instalando a atualização %s que aguardava...", waiting);
  run_script("install", waiting);
}

// Deleting the pending marker is what tells the script that the new version started serving.
bool AutoUpdater::confirm_serving() {
  if (!confirming_) return false;
  std::error_code error;
  std::filesystem::remove(settings_.install_dir / kPendingMarker, error);
  if (error) {
    log_.error("Não foi possível confirmar a atualização: %s", error.message());
    return false;
  }
  log_.info("✅ Atualização para a versão %s confirmada: o serviço HTTP responde.",
            settings_.current_version);
  return true;
}

void AutoUpdater::check_for_updates() {
  VersionRecord record;
  try {
    const auto body =
        fetch({.url = settings_.record_url,
               .headers = {{"User-Agent", "Korvane-Updater/1.0"}, {"Cache-Control", "no-cache"}},
               .timeout = kRecordTimeout,
               .max_body_bytes = kMaxRecordBytes});
    record = read_version_record(body);
  } catch (const std::exception& e) {
    log_.error("Erro ao verificar atualizações: %s (Ignorando...)", e.what());
    return;
  }
  // The latest version is recorded even when nothing will be downloaded.
  status_.set_latest(record.version);

  // Nothing is done when the record is not newer than the running version or gives no download
  // URL.
  if (!is_newer(record.version, settings_.current_version) || record.download_url.empty()) {
    log_.info("✅ Software Korvane está na última versão (%s).", settings_.current_version);
    return;
  }
  if (!platform::replaces_own_files()) {
    log_.warning(
        "🔥 NOVA VERSÃO (%s) DISPONÍVEL! Atualize pelo gerenciador de pacotes ou "
        "pelo pacote publicado.",
        record.version);
    return;
  }
  if (record.version == read_small_file(kFailedFile)) {
    log_.warning("A versão %s falhou ao ser instalada e não será tentada de novo.", record.version);
    return;
  }
  // A version already staged is not downloaded again.
  if (status_.get().ready == record.version) return;  // staged already, waits for the trader
  log_.warning("🔥 NOVA VERSÃO (%s) DISPONÍVEL! Baixando em segundo plano...", record.version);
  try {
    download_and_stage(record);
  } catch (const ManifestExpired& e) {
    log_.warning("Atualização recusada: %s", e.what());
  } catch (const std::exception& e) {
    log_.error("Falha gravíssima ao aplicar auto-update: %s", e.what());
  }
}

void AutoUpdater::download_and_stage(const VersionRecord& record) {
  // Without an embedded public key, nothing can be verified, so nothing is downloaded.
  if (!settings_.public_key) {
    throw UpdateRefused("esta versão não tem chave pública de atualização embutida");
  }
  if (record.manifest_url.empty()) throw UpdateRefused("o registro de versão não tem manifest_url");
  const auto manifest_file = fetch({.url = record.manifest_url,
                                    .headers = {},
                                    .timeout = kRecordTimeout,
                                    .max_body_bytes = kMaxManifestBytes});

  log_.info("Baixando %s ...", record.download_url);
  const auto& dir = settings_.install_dir;
  const auto package = fetch({.url = record.download_url,
                              .headers = {},
                              .timeout = kDownloadTimeout,
                              .max_body_bytes = kMaxPackageBytes});
  // The lock is taken only after both downloads, so network time never holds up install_now.
  const std::scoped_lock lock(staging_);
  const auto manifest = verify_update(record, manifest_file, package, *settings_.public_key, now());
  // A minimum version above the running one is reported, and the update is still staged.
  if (below_minimum_version(manifest, settings_.current_version)) {
    status_.set_minimum_version(manifest.minimum_version);
    log_.warning(
        "⚠️ A versão %s não é mais suportada (mínima: %s): instale a atualização.",
        settings_.current_version, manifest.minimum_version);
  }
  log_.info("Extraindo atualização...");
  // The ready file is removed before extracting and written only afterwards. An extraction that
  // stops part way therefore leaves staging with no ready file, and resume_at_start discards it.
  remove_all_quietly(dir / kReadyFile);
  extract_update_package(package, dir / kStagingFolder);
  std::ofstream(dir / kReadyFile, std::ios::trunc) << record.version << "\r\n";
  status_.set_ready(record.version);
  log_.warning(
      "🔄 Atualização %s pronta: será instalada no próximo início do Korvane ou por "
      "\"Instalar agora\".",
      record.version);
}

// Installs only when the status and the ready file both name the same staged version. run_script
// ends the process once the script is started, so reaching the final return means nothing was
// started.
bool AutoUpdater::install_now() {
  const std::unique_lock lock(staging_);
  const auto waiting = status_.get().ready;
  if (waiting.empty() || read_small_file(kReadyFile) != waiting) return false;
  log_.warning("🔄 Instalando a atualização %s agora...", waiting);
  try {
    run_script("install", waiting);
  } catch (const std::exception& e) {
    log_.error("Falha gravíssima ao aplicar auto-update: %s", e.what());
  }
  return false;
}

void AutoUpdater::run_script(std::string_view action, const std::string& version) {
  const auto& dir = settings_.install_dir;
  // An interrupted install may have copied new files already: the list written when it started
  // tells them from the installation's own.
  std::set<std::string> added;
  // Only a rollback reads the added list, which lets it delete files the interrupted install had
  // copied in.
  if (action == "rollback") {
    std::ifstream in(dir / kAddedFile, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) added.insert(line);
    }
  }
  // The file plan comes from the staged files, the backed-up files, a check of which members exist
  // in the installation now, and the added list.
  const auto files = update_script_files(
      files_below(dir / kStagingFolder), files_below(dir / kBackupFolder),
      [&dir](const std::string& member) {
        std::error_code ignored;
        return std::filesystem::exists(dir / platform::utf8_path(member), ignored);
      },
      added);
  // The new members are written before the script starts, so a rollback after an interruption
  // knows which files to remove.
  if (action == "install") {
    std::string list;
    for (const auto& member : files.new_members) list += member + "\r\n";
    write_binary(dir / kAddedFile, list);
  }
  std::string arguments;
  // The restarted program gets this process's own arguments back, quoted, except
  // --no-update-check.
  for (const auto& argument : platform::startup_arguments()) {
    if (argument == "--no-update-check") continue;
    arguments += (arguments.empty() ? "" : " ") + quote_argument(argument);
  }
  write_binary(dir / kScriptFile, apply_update_script(files));
  // The lock file stays open with no sharing until this process ends, so the script can tell when
  // it has exited.
  platform::hold_open_unshared_until_exit(dir / kLockFile);
  // Everything the script needs is passed in environment variables: action, directory, the new and
  // previous executables, working directory, arguments, this process id and the target version.
  platform::start_detached_script(
      dir / kScriptFile, dir,
      {{std::string(update_env::kAction), std::string(action)},
       {std::string(update_env::kDir), platform::path_utf8(dir)},
       {std::string(update_env::kExecutable), platform::path_utf8(dir / "Korvane.exe")},
       {std::string(update_env::kPrevious), platform::path_utf8(platform::executable_path())},
       {std::string(update_env::kWorkingDir), platform::path_utf8(std::filesystem::current_path())},
       {std::string(update_env::kArguments), arguments},
       {std::string(update_env::kOldPid), std::to_string(platform::current_process_id())},
       {std::string(update_env::kNewVersion), version}});
  log_.warning("🔄 O Korvane vai reiniciar para concluir a atualização...");
  platform::exit_now(0);
}

}  // namespace korvane::shell
