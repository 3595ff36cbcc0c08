#include "shell/auto_updater.hpp"

#include <fstream>
#include <stdexcept>

#include "platform/desktop.hpp"
#include "platform/files.hpp"
#include "platform/https_client.hpp"
#include "platform/paths.hpp"
#include "platform/self_update.hpp"
#include "shell/update_package.hpp"
#include "shell/update_script.hpp"
#include "shell/update_version.hpp"
#include "util/json_text.hpp"

namespace korvane::shell {
namespace {

constexpr std::chrono::seconds kRecordTimeout{10};
constexpr std::chrono::seconds kDownloadTimeout{60};
constexpr std::size_t kMaxRecordBytes = std::size_t{64} * 1024;
constexpr std::size_t kMaxManifestBytes = std::size_t{16} * 1024;
constexpr std::size_t kMaxPackageBytes = std::size_t{64} * 1024 * 1024;

std::string text_member(const Json& record, const char* name, std::string fallback) {
  if (!record.contains(name) || record[name].is_null()) return fallback;
  const auto& value = record[name];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// One GET that must answer 200; throws std::runtime_error otherwise.
std::string fetch(platform::HttpsRequest request) {
  if (!platform::is_secure_or_loopback_url(request.url)) {
    throw std::runtime_error("endereço sem HTTPS recusado: " + request.url);
  }
  request.redirects = platform::RedirectRule::https_only;
  auto response = platform::https_get(request);
  if (!response.error.empty()) throw std::runtime_error(response.error);
  if (response.status != 200) {
    throw std::runtime_error("HTTP " + std::to_string(response.status) + " de " + request.url);
  }
  return std::move(response.body);
}

void write_binary(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("não foi possível gravar " + platform::path_utf8(path));
}

}  // namespace

VersionRecord read_version_record(std::string_view body) {
  const auto record = Json::parse(body, nullptr, false);
  if (!record.is_object()) throw std::runtime_error("o registro de versão não é um objeto JSON");
  return {.version = text_member(record, "version", "1.0"),
          .download_url = text_member(record, "download_url", ""),
          .manifest_url = text_member(record, "manifest_url", "")};
}

void verify_update(const VersionRecord& record, std::string_view manifest_file,
                   std::string_view package, const UpdatePublicKey& key) {
  const auto manifest = verify_manifest(manifest_file, key);
  if (manifest.version != record.version) {
    throw UpdateRefused("o manifesto assinado é da versão " + manifest.version + ", não da " +
                        record.version);
  }
  verify_package(manifest, package);
}

void stage_update(const VersionRecord& record, std::string_view manifest_file,
                  std::string_view package, const UpdatePublicKey& key,
                  const std::filesystem::path& install_dir) {
  verify_update(record, manifest_file, package, key);
  extract_update_package(package, install_dir / AutoUpdater::kStagingFolder);
}

AutoUpdater::AutoUpdater(UpdaterSettings settings, LatestVersion& latest)
    : settings_(std::move(settings)), latest_(latest) {}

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
  latest_.set(record.version);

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
  log_.warning("🔥 NOVA VERSÃO (%s) DISPONÍVEL! Iniciando auto-update...", record.version);
  try {
    download_and_apply_update(record);
  } catch (const std::exception& e) {
    log_.error("Falha gravíssima ao aplicar auto-update: %s", e.what());
  }
}

void AutoUpdater::download_and_apply_update(const VersionRecord& record) {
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
  const auto package_path = dir / kPackageFile;
  const auto package = fetch({.url = record.download_url,
                              .headers = {},
                              .timeout = kDownloadTimeout,
                              .max_body_bytes = kMaxPackageBytes});
  write_binary(package_path, package);
  try {
    verify_update(record, manifest_file, package, *settings_.public_key);
    log_.info("Extraindo atualização...");
    extract_update_package(package, dir / kStagingFolder);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(package_path, ignored);
    throw;
  }
  std::filesystem::remove(package_path);

  const auto script = platform::to_system_code_page(
      apply_update_script({.install_dir = platform::path_utf8(dir),
                           .working_dir = platform::path_utf8(std::filesystem::current_path()),
                           .executable = platform::path_utf8(platform::executable_path()),
                           .arguments = platform::startup_arguments()}));
  write_binary(dir / kScriptFile, script);
  platform::hold_open_unshared_until_exit(dir / kLockFile);
  log_.warning(
      "🔄 Atualização carregada! O sistema vai reiniciar fechando as portas em 3 "
      "segundos...");
  platform::start_detached_script(dir / kScriptFile, dir);
  platform::exit_now(0);
}

}  // namespace korvane::shell
