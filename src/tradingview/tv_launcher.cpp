/*
 * Makes sure TradingView Desktop runs with its remote-debugging port open.
 * ensure_tradingview_with_debug returns at once when the port answers. Otherwise
 * find_tradingview_exe searches the configured path, then fixed install spots (on Windows through
 * find_windows and highest_match), then the running processes. kill_tradingview closes any copy
 * already running, launch_tradingview_with_debug starts the executable with the switch, and
 * wait_for_debug_port polls until the port answers. ensure_mutex_ makes ensure calls take turns,
 * and restarting_ stays true for the whole call so runs_without_debug_port reports false while the
 * restart is under way.
 */
#include "tradingview/tv_launcher.hpp"

#include <algorithm>
#include <thread>

#include "http/http_server.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "util/text.hpp"

namespace korvane::tradingview {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWindowsImage = "tradingview.exe";
constexpr std::string_view kLinuxImage = "tradingview";
// Entries at this depth are still checked for the executable but are not entered.
constexpr int kGlobDepth = 6;  // enough for <root>\app-x.y.z\resources\..., not a whole disk

// Uses the error_code overload, so a missing or unreadable path gives false instead of throwing.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Compares two texts with their digit runs as numbers: "1.10.0" after "1.9.2".
int natural_compare(std::string_view a, std::string_view b) {
  // Digit runs compare by value: "1.10.0" against "1.9.2" matches "1" and ".", then "10" (two
  // digits) beats "9" (one digit), so the result is 1. Other characters compare without case.
  std::size_t i = 0, j = 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      const auto i0 = i, j0 = j;
      while (i < a.size() && digit(a[i])) ++i;
      while (j < b.size() && digit(b[j])) ++j;
      auto na = a.substr(i0, i - i0), nb = b.substr(j0, j - j0);
      // When a run is all zeros, find_first_not_of returns npos and min removes the whole run.
      // "007" and "7", and likewise "0" and "00", then compare equal.
      na.remove_prefix(std::min(na.find_first_not_of('0'), na.size()));
      nb.remove_prefix(std::min(nb.find_first_not_of('0'), nb.size()));
      // Once leading zeros are gone, a longer run is a larger number, and runs of equal length
      // compare correctly character by character.
      if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
      if (const int c = na.compare(nb); c != 0) return c < 0 ? -1 : 1;
    } else {
      const auto ca = static_cast<char>(std::tolower(static_cast<unsigned char>(a[i])));
      const auto cb = static_cast<char>(std::tolower(static_cast<unsigned char>(b[j])));
      if (ca != cb) return ca < cb ? -1 : 1;
      ++i;
      ++j;
    }
  }
  // When every compared part is equal, the text with characters left over orders after the other.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// An unset or empty variable gives nullopt, so callers use their fallback instead of a blank root.
std::optional<fs::path> env_path(const std::string& name) {
  auto value = platform::environment(name);
  if (!value || value->empty()) return std::nullopt;
  return platform::utf8_path(*value);
}

}  // namespace

bool is_tradingview_image(std::string_view image_name) {
  if constexpr (platform::kRunsOnWindows) {
    return text::ascii_lower(image_name) == kWindowsImage;
  } else {
    return image_name == kLinuxImage;
  }
}

// The first path component that differs decides. For example "...\app-1.9.2\TradingView.exe" is
// less than "...\app-1.10.0\TradingView.exe". When one path is a leading part of the other, the
// shorter one is less.
bool version_path_less(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    const int c = natural_compare(platform::path_utf8(*ia), platform::path_utf8(*ib));
    if (c != 0) return c < 0;
  }
  return ia == a.end() && ib != b.end();
}

std::optional<std::string> packaged_app_id(const fs::path& package_folder) {
  const auto name = platform::path_utf8(package_folder.filename());
  const auto first = name.find('_'), last = name.rfind('_');
  // Needs at least two underscores and something after the last one.
  if (first == std::string::npos || first == last || last + 1 >= name.size()) return std::nullopt;
  const auto family = name.substr(0, first) + "_" + name.substr(last + 1);
  const auto manifest = text::read_file_bytes(package_folder / "AppxManifest.xml");
  if (!manifest) return std::nullopt;
  const auto at = manifest->find("<Application ");
  if (at == std::string::npos) return std::nullopt;
  const auto id_at = manifest->find("Id=\"", at);
  if (id_at == std::string::npos) return std::nullopt;
  // id_at + 4 skips past `Id="` to the start of the value.
  const auto end = manifest->find('"', id_at + 4);
  if (end == std::string::npos) return std::nullopt;
  return family + "!" + manifest->substr(id_at + 4, end - id_at - 4);
}

TvLauncher::TvLauncher(LauncherSettings settings) : settings_(std::move(settings)) {}

std::string TvLauncher::switch_text() const {
  return "--remote-debugging-port=" + std::to_string(settings_.cdp_port);
}

std::optional<fs::path> TvLauncher::highest_match(const fs::path& root,
                                                  std::string_view first_folder_prefix) const {
  const auto exe_name =
      platform::kRunsOnWindows ? fs::path("TradingView.exe") : fs::path(kLinuxImage);
  std::vector<fs::path> found;
  std::error_code ec;
  // The recursive iterator never yields the root itself, so an executable sitting directly in the
  // root is checked here. This happens only when no folder prefix applies.
  if (first_folder_prefix.empty() && is_file(root / exe_name)) found.push_back(root / exe_name);
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    // With a prefix, only top-level folders whose names start with it are entered. Any other
    // top-level entry, including a matching file, is skipped.
    if (it.depth() == 0 && !first_folder_prefix.empty()) {
      const auto name = platform::path_utf8(it->path().filename());
      if (!it->is_directory(ec) || name.rfind(first_folder_prefix, 0) != 0) {
        it.disable_recursion_pending();
        continue;
      }
    }
    if (it.depth() >= kGlobDepth) it.disable_recursion_pending();
    if (it->path().filename() == exe_name && it->is_regular_file(ec)) found.push_back(it->path());
  }
  if (found.empty()) return std::nullopt;
  // Among equal versions, max_element keeps the first one found.
  const auto best = *std::max_element(found.begin(), found.end(), version_path_less);
  if (found.size() > 1) {
    log_.info("TradingView: %d instalações encontradas, usando a versão mais alta: %s",
              found.size(), platform::path_utf8(best));
  }
  return best;
}

std::optional<fs::path> TvLauncher::find_windows() const {
  const auto local = env_path("LOCALAPPDATA");  // unset: those steps are skipped
  // When the variable is unset, the usual default folders are searched.
  const auto program_files = env_path("PROGRAMFILES").value_or("C:\\Program Files");
  const auto program_files_x86 = env_path("PROGRAMFILES(X86)").value_or("C:\\Program Files (x86)");
  const auto standalone = [&](const fs::path& root) -> std::optional<fs::path> {
    const auto candidate = root / "TradingView" / "TradingView.exe";
    if (!is_file(candidate)) return std::nullopt;
    log_.info("✅ TradingView encontrado (standalone): %s", platform::path_utf8(candidate));
    return candidate;
  };
  // Standalone installs are tried in this order: the per-user folder, then Program Files, then
  // Program Files (x86). The first hit wins, whatever its version.
  if (local) {
    if (auto hit = standalone(*local)) return hit;
  }
  if (auto hit = standalone(program_files)) return hit;
  if (auto hit = standalone(program_files_x86)) return hit;

  // Step 4: the Store's packages (the highest version when several are there).
  std::error_code ec;
  std::vector<fs::path> packages;
  // An error opening or stepping through WindowsApps ends the listing. The error is kept in ec for
  // the check below.
  for (fs::directory_iterator it(program_files / "WindowsApps", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = platform::path_utf8(it->path().filename());
    if (name.rfind("TradingView.Desktop_", 0) == 0 && is_file(it->path() / "TradingView.exe")) {
      packages.push_back(it->path() / "TradingView.exe");
    }
  }
  if (!packages.empty()) {
    const auto best = *std::max_element(packages.begin(), packages.end(), version_path_less);
    log_.info("✅ TradingView encontrado (Microsoft Store): %s", platform::path_utf8(best));
    return best;
  }
  // The package manager is asked only when WindowsApps refused access; any other listing error
  // falls straight through to the folder search.
  if (ec == std::errc::permission_denied) {
    // Step 4a: ask the package manager where it lives.
    const auto output = platform::run_for_output(
        "powershell",
        {"-NoProfile", "-Command", "(Get-AppxPackage *TradingView*).InstallLocation"});
    if (output) {
      // A blank answer, or one that does not lead to an existing executable, is passed over.
      const auto folder = std::string(text::trim(*output));
      const auto candidate = platform::utf8_path(folder) / "TradingView.exe";
      if (!folder.empty() && is_file(candidate)) {
        log_.info("✅ TradingView encontrado (AppxPackage): %s", platform::path_utf8(candidate));
        return candidate;
      }
    }
  }
  // Steps 5 and 6: the highest version below the install folders.
  if (local) {
    // The per-user TradingView folder is searched with no prefix, so every subfolder is a
    // candidate.
    if (auto hit = highest_match(*local / "TradingView", "")) {
      log_.info("✅ TradingView encontrado (glob): %s", platform::path_utf8(*hit));
      return hit;
    }
  }
  // Under Program Files, only top-level folders whose names start with "TradingView" are searched.
  if (auto hit = highest_match(program_files, "TradingView")) {
    log_.info("✅ TradingView encontrado (glob): %s", platform::path_utf8(*hit));
    return hit;
  }
  return std::nullopt;
}

std::optional<fs::path> TvLauncher::find_tradingview_exe() const {
  // configured_path may be an empty function, so it is checked before calling. A configured
  // TradingView path that does not exist falls through to the search without a warning.
  if (settings_.configured_path) {
    const auto configured = settings_.configured_path();
    if (!configured.empty()) {
      const auto path = platform::utf8_path(configured);
      // Only TradingView itself is started (and later killed by name): any other program
      // named in the setting is passed over.
      if (!is_tradingview_image(platform::path_utf8(path.filename()))) {
        log_.warning(
            "⚠️ tradingview_path ignorado: não aponta para o executável do TradingView");
      } else if (is_file(path)) {
        log_.info("✅ TradingView encontrado (configuração): %s", configured);
        return path;
      }
    }
  }
  if constexpr (platform::kRunsOnWindows) {
    if (auto hit = find_windows()) return hit;
  } else {
    for (const char* candidate : {"/opt/TradingView/tradingview", "/snap/bin/tradingview"}) {
      if (is_file(candidate)) {
        log_.info("✅ TradingView encontrado (standalone): %s", candidate);
        return fs::path(candidate);
      }
    }
  }
  // The last resort: the executable path of a TradingView process that is already running.
  for (const auto& process : platform::list_processes().processes) {
    if (is_tradingview_image(process.image_name) && process.executable_path) {
      log_.info("✅ TradingView encontrado (processo ativo): %s", *process.executable_path);
      return platform::utf8_path(*process.executable_path);
    }
  }
  log_.warning("⚠️ TradingView Desktop não encontrado no sistema.");
  return std::nullopt;
}

bool TvLauncher::is_debug_port_open() const {
  return http::local_port_answers(settings_.cdp_port, 1000);
}

// restarting_ is atomic, so this can run on any thread while an ensure call is in progress.
bool TvLauncher::runs_without_debug_port() const {
  // During an ensure call the TradingView without its port is the one being closed or started
  // with the switch.
  return !restarting_ && !is_debug_port_open() && is_tradingview_running();
}

bool TvLauncher::is_tradingview_running() const {
  const auto walk = platform::list_processes();
  return std::any_of(walk.processes.begin(), walk.processes.end(),
                     [](const auto& p) { return is_tradingview_image(p.image_name); });
}

// Each TradingView process is asked to close. When no request succeeds, it returns 0 at once, with
// no wait and no forced kill. The count is of requests accepted, not of processes that actually
// ended.
int TvLauncher::kill_tradingview() const {
  int asked = 0;
  for (const auto& process : platform::list_processes().processes) {
    if (!is_tradingview_image(process.image_name)) continue;
    log_.info("🔄 Encerrando TradingView (PID %d)...", process.pid);
    if (platform::request_close(process.pid)) ++asked;
  }
  if (asked == 0) return 0;
  // Any TradingView process still listed after close_wait is force-killed, then settle gives the
  // system time before a new launch.
  std::this_thread::sleep_for(settings_.close_wait);
  for (const auto& process : platform::list_processes().processes) {
    if (!is_tradingview_image(process.image_name)) continue;
    log_.warning("⚠️ Forçando kill no TradingView (PID %d)", process.pid);
    platform::force_kill(process.pid);
  }
  std::this_thread::sleep_for(settings_.settle);
  return asked;
}

bool TvLauncher::launch_tradingview_with_debug(const fs::path& exe) const {
  log_.info("🚀 Lançando TradingView com debug na porta %d...", settings_.cdp_port);
  log_.info("   Caminho: %s", platform::path_utf8(exe));
  // The executable's own folder is the working directory.
  const auto direct = platform::launch_detached(exe, {switch_text()}, exe.parent_path());
  if (direct.started) return true;
  // Only access denied leads to the fallbacks. First comes package activation, when the folder
  // parses as a Store package; otherwise the shell is used.
  if (!direct.access_denied) {
    log_.error("❌ Falha ao lançar TradingView: %s", direct.error);
    return false;
  }
  // A Store package cannot be started directly: the package activation starts it.
  if (const auto app_id = packaged_app_id(exe.parent_path())) {
    log_.warning("⚠️ Sem permissão direta, ativando o pacote da Microsoft Store (%s)...",
                 *app_id);
    const auto activated = platform::activate_packaged_app(*app_id, switch_text());
    if (activated.started) return true;
    log_.error("❌ Falha ao ativar o pacote: %s", activated.error);
    return false;
  }
  log_.warning("⚠️ Sem permissão direta, tentando via shell...");
  const auto shell = platform::launch_through_shell(exe, {switch_text()});
  if (shell.started) return true;
  log_.error("❌ Falha via shell: %s", shell.error);
  return false;
}

// Checks once a second on the steady clock, so changes to the wall clock do not shorten or stretch
// the wait.
bool TvLauncher::wait_for_debug_port(std::chrono::seconds timeout) const {
  log_.info("⏳ Aguardando TradingView inicializar (porta %d)...", settings_.cdp_port);
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < timeout) {
    if (is_debug_port_open()) {
      log_.info("✅ TradingView conectado na porta %d!", settings_.cdp_port);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  log_.error("❌ Timeout: TradingView não abriu a porta %d em %ds.", settings_.cdp_port,
             timeout.count());
  return false;
}

bool TvLauncher::ensure_tradingview_with_debug() {
  // Overlapping calls wait here, so two restarts never run at once.
  std::lock_guard turn(ensure_mutex_);
  // An open port counts as success even when no TradingView process is running; that case is only
  // warned about.
  if (is_debug_port_open()) {
    log_.info("✅ TradingView já está com debug habilitado na porta %d.", settings_.cdp_port);
    if (!is_tradingview_running()) {
      log_.warning(
          "⚠️ A porta %d está aberta, mas nenhum processo do TradingView está rodando: "
          "outro programa ocupa a porta.",
          settings_.cdp_port);
    }
    return true;
  }
  const auto exe = find_tradingview_exe();
  if (!exe) {
    log_.error("❌ TradingView Desktop não está instalado neste computador.");
    return false;
  }
  restarting_ = true;
  // The guard resets restarting_ on every exit from here, including a failed launch, a timeout or
  // an exception.
  const struct Restarted {
    std::atomic<bool>& flag;
    ~Restarted() { flag = false; }
  } restarted{restarting_};
  // The launch follows whether or not the close requests succeeded.
  if (is_tradingview_running()) {
    log_.info("🔄 TradingView está rodando sem debug. Reiniciando com porta %d...",
              settings_.cdp_port);
    kill_tradingview();
  } else {
    log_.info("📦 TradingView não está rodando. Iniciando com debug...");
  }
  if (!launch_tradingview_with_debug(*exe)) return false;
  // The result depends only on whether the port answered within port_wait.
  return wait_for_debug_port(settings_.port_wait);
}

}  // namespace korvane::tradingview
