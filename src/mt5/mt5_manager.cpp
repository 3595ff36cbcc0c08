/*
 * Keeps the list of MT5 terminals on this machine and routes signal writes and result reads to
 * each terminal's files folder. Under scan_mutex_, scan_once gathers terminals from a process
 * walk, a management query used only when the walk finds none, and enabled configuration entries
 * with a live heartbeat. It maps each install to a data directory, reads its heartbeat, updates
 * records under lock_ and marks absent ones offline. Readers get a copy of terminals_ or the last
 * published immutable list.
 */
#include "mt5/mt5_manager.hpp"

#include <algorithm>

#include "model/terminal_record.hpp"
#include "mt5/appdata_resolver.hpp"
#include "platform/paths.hpp"
#include "util/text.hpp"

namespace korvane::mt5 {
namespace fs = std::filesystem;
namespace {

// The directory part of an executable path, Windows or POSIX ("C:\MT5\terminal64.exe" gives
// "C:\MT5" on every platform, as the query fallback and the configuration speak Windows paths).
std::string parent_dir(const std::string& exe_path) {
  // No separator gives an empty string. A separator at the root is kept, so "C:\terminal64.exe"
  // gives "C:\" and "/terminal" gives "/".
  const auto slash = exe_path.find_last_of("\\/");
  if (slash == std::string::npos) return {};
  const bool root = slash == 0 || (slash == 2 && exe_path[1] == ':');
  return exe_path.substr(0, root ? slash + 1 : slash);
}

bool has_install(const std::vector<FoundTerminal>& found, const std::string& normalized) {
  return std::any_of(found.begin(), found.end(), [&](const FoundTerminal& f) {
    // Comparing normalised forms stops differences in case or slashes from adding one installation
    // twice.
    return normalize_path(f.install_dir) == normalized;
  });
}

}  // namespace

Mt5Manager::Mt5Manager(fs::path data_root, ConfigReader config)
    : Mt5Manager(std::move(data_root), std::move(config), SystemHooks{}) {}

Mt5Manager::Mt5Manager(fs::path data_root, ConfigReader config, SystemHooks hooks)
    : data_root_(std::move(data_root)),
      config_(std::move(config)),
      hooks_(std::move(hooks)),
      exchange_(hooks_.clock) {}

std::string Mt5Manager::terminal_id(std::string_view install_dir) {
  std::string id;
  id.reserve(install_dir.size());
  // Colons are dropped, separators become '_', and leading and trailing underscores are trimmed.
  // "C:\Program Files\MT5" gives "C_Program Files_MT5", and a path of separators only gives an
  // empty id.
  for (const char c : install_dir) {
    if (c == ':') continue;
    id += (c == '\\' || c == '/') ? '_' : c;
  }
  const auto start = id.find_first_not_of('_');
  if (start == std::string::npos) return {};
  return id.substr(start, id.find_last_not_of('_') - start + 1);
}

// --- registry -------------------------------------------------------------------------------

std::vector<Json> Mt5Manager::get_terminals() const {
  std::lock_guard lock(lock_);
  return terminals_;
}

std::shared_ptr<const Json> Mt5Manager::terminal_list() const {
  // Before the first publish, every caller receives the same empty array.
  static const auto empty = std::make_shared<const Json>(Json::array());
  std::lock_guard lock(lock_);
  return list_ ? list_ : empty;
}

void Mt5Manager::publish_locked() {
  // Each publish builds a new immutable list, so a snapshot already handed out never changes;
  // lock_ must be held.
  Json list = Json::array();
  for (const auto& record : terminals_) list.push_back(record);
  list_ = std::make_shared<const Json>(std::move(list));
}

std::optional<std::string> Mt5Manager::files_dir_of(const std::string& terminal_id) const {
  std::lock_guard lock(lock_);
  // index_ holds positions in terminals_, which stay valid because records are only appended and
  // never removed.
  const auto found = index_.find(terminal_id);
  if (found == index_.end()) return std::nullopt;
  return model::record_text(terminals_[found->second], "files_dir");
}

Handover Mt5Manager::dispatch_signal(const std::string& terminal_id, const Signal& signal,
                                     WrittenLater later) {
  const auto dir = files_dir_of(terminal_id);
  // Unknown ids are refused with an error. An offline terminal is still found and written to.
  if (!dir) {
    log_.error("Terminal '%s' not found.", terminal_id);
    return Handover::refused;
  }
  const auto gap = signal_gap();
  return pacer_.submit(terminal_id, platform::utf8_path(*dir), signal, gap, std::move(later));
}

Handover Mt5Manager::submit(const Json& terminal, const Signal& signal, WrittenLater later) {
  return dispatch_signal(terminal.value("id", Json("")).get<std::string>(), signal,
                         std::move(later));
}

std::string Mt5Manager::preview_text(const Signal& signal) const {
  return preview_document_text(signal, clock::iso_now());
}

std::chrono::milliseconds Mt5Manager::signal_gap() {
  // Read again at most once a second: a webhook to ten terminals reads the configuration
  // once, and a change of the setting still applies within a second.
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(lock_);
    // A value read within kSignalGapRefresh is reused without touching the configuration.
    if (gap_.read_at && now - *gap_.read_at < kSignalGapRefresh) return gap_.value;
  }
  std::string problem;
  // The configuration is read outside lock_. Concurrent callers may both read it, and the later
  // store wins.
  const auto gap = signal_gap_setting(*config_(), &problem);
  bool new_problem = false;
  {
    std::lock_guard lock(lock_);
    // A problem is logged only when it differs from the last one stored. A clean read clears it,
    // so the same problem warns again if it comes back later.
    new_problem = !problem.empty() && problem != gap_.problem;
    gap_ = {gap, now, problem};
  }
  if (new_problem) {
    log_.warning("mt5_signal_gap_ms cannot be used (%s): %d ms are kept between two signals.",
                 problem, static_cast<int>(gap.count()));
  }
  return gap;
}

std::optional<Json> Mt5Manager::check_execution_result(const std::string& terminal_id) {
  const auto dir = files_dir_of(terminal_id);
  if (!dir) return std::nullopt;
  return exchange_.read_execution_results(platform::utf8_path(*dir));
}

// --- discovery ------------------------------------------------------------------------------

std::vector<FoundTerminal> Mt5Manager::find_mt5_processes() {
  log_.debug("[MT5 Scanner] Starting process scan...");
  std::vector<FoundTerminal> found;
  const auto walk = hooks_.list_processes();
  for (const auto& error : walk.access_errors) {
    log_.debug("[MT5 Scanner] Process access error: %s", error);
  }
  for (const auto& process : walk.processes) {
    // Image names are matched exactly, ignoring ASCII case. A terminal whose executable path
    // cannot be read is skipped.
    const auto image = text::ascii_lower(process.image_name);
    if (image != "terminal64.exe" && image != "terminal.exe") continue;
    if (!process.executable_path || process.executable_path->empty()) {
      log_.debug(
          "[MT5 Scanner] Found terminal process PID=%d but no exe path (AccessDenied likely)",
          process.pid);
      continue;
    }
    found.push_back({process.pid, *process.executable_path, parent_dir(*process.executable_path)});
    log_.debug("[MT5 Scanner] Found terminal process: PID=%d path=%s", process.pid,
               *process.executable_path);
  }
  log_.debug("[MT5 Scanner] Process scan examined %d processes, found %d terminals", walk.examined,
             found.size());

  // The query runs only when the walk found nothing, while configured installs are always checked.
  if (found.empty()) add_query_fallback(found);
  add_config_fallback(found);
  log_.debug("[MT5 Scanner] Total terminals found: %d", found.size());
  return found;
}

// The management query sees executable paths that the walk may be denied. Where the system
// has none (no WMI), the step does not exist.
void Mt5Manager::add_query_fallback(std::vector<FoundTerminal>& found) {
  std::optional<std::vector<platform::ProcessPath>> rows;
  try {
    rows = hooks_.query_process_paths();
    // Without rows, the step returns before its closing log line.
    if (!rows) return;
    std::string output;
    for (const auto& row : *rows) {
      if (!output.empty()) output += '\n';
      output += std::to_string(row.pid) + "," + row.executable_path;
    }
    log_.debug("[MT5 Scanner] WMIC fallback output: %s",
               output.empty() ? std::string("(empty)") : output.substr(0, 500));
    for (const auto& row : *rows) {
      const std::string path(text::trim(row.executable_path));
      const auto lower = text::ascii_lower(path);
      // Rows match on a substring of the lower-cased path, which is looser than the walk's exact
      // image names. An install already present, including one added by an earlier row, is
      // skipped.
      if (path.empty() || (lower.find("terminal64") == std::string::npos &&
                           lower.find("terminal.exe") == std::string::npos)) {
        continue;
      }
      const auto install = parent_dir(path);
      if (has_install(found, normalize_path(install))) continue;
      found.push_back({row.pid, path, install});
      log_.info("[MT5 Scanner] WMIC detected terminal: PID=%s path=%s", std::to_string(row.pid),
                path);
    }
  } catch (const std::exception& e) {
    // Any exception ends the step with a warning; rows added before it stay.
    log_.warning("[MT5 Scanner] WMIC fallback failed: %s", e.what());
  }
  log_.debug("[MT5 Scanner] After WMIC fallback: %d terminals total", found.size());
}

void Mt5Manager::add_config_fallback(std::vector<FoundTerminal>& found) {
  const auto document = config_();
  const Json& cfg = *document;
  std::vector<std::string> known;
  const auto terminals = cfg.find("terminals");
  if (terminals != cfg.end() && terminals->is_object()) {
    for (const auto& [key, entry] : terminals->items()) {
      if (!entry.is_object()) continue;
      const auto enabled = entry.find("enabled");
      const auto path = entry.find("path");
      // An entry counts only when it is an object, enabled equals true and path is a non-empty
      // string.
      if (enabled == entry.end() || *enabled != true) continue;
      if (path == entry.end() || !path->is_string() || path->get<std::string>().empty()) continue;
      known.push_back(path->get<std::string>());
    }
  }
  std::string listed = "[";
  for (std::size_t i = 0; i < known.size(); ++i) listed += (i ? ", '" : "'") + known[i] + "'";
  log_.debug("[MT5 Scanner] Known installs from config: %s", listed + "]");

  for (const auto& install : known) {
    if (has_install(found, normalize_path(install))) {
      log_.debug("[MT5 Scanner] Config install %s already found by the process scan", install);
      continue;
    }
    // Resolving here caches the install's data directory and may reserve it in
    // assigned_data_dirs_, even when the heartbeat then turns out not to be live.
    const auto data_dir = resolve_data_dir(install);
    const auto heartbeat =
        exchange_.check_heartbeat(platform::utf8_path(data_dir) / "MQL5" / "Files");
    log_.debug("[MT5 Scanner] Config fallback %s → data_dir=%s connected=%s", install, data_dir,
               heartbeat.live);
    if (heartbeat.live) found.push_back({0, install + "\\terminal64.exe", install});
  }
}

std::string Mt5Manager::resolve_data_dir(const std::string& install_dir) {
  const auto key = normalize_path(install_dir);
  // The cache is keyed by the normalised install, so spellings that differ only in case or slashes
  // share one answer.
  if (const auto cached = install_to_data_cache_.find(key);
      cached != install_to_data_cache_.end()) {
    return cached->second;
  }
  auto best = resolve_best_data_dir(install_dir, assigned_data_dirs_, data_root_, hooks_.clock());
  // A result other than install_dir is a real data directory. Recording it in assigned steers
  // later installations away from it.
  if (best != install_dir) {
    log_.info("Mapped install '%s' -> data dir '%s'", install_dir, best);
    assigned_data_dirs_.insert(best);
  } else {
    log_.warning("Could not find AppData data dir for '%s' — using install path (portable mode).",
                 install_dir);
  }
  // The portable answer is cached too, so the directory search is not repeated for this install.
  install_to_data_cache_[key] = best;
  return best;
}

std::string Mt5Manager::files_dir(const std::string& install_dir) {
  return platform::path_utf8(platform::utf8_path(resolve_data_dir(install_dir)) / "MQL5" / "Files");
}

void Mt5Manager::scan_once() {
  // Whole passes are serialised, so two scans never update the records in interleaved order.
  std::lock_guard pass(scan_mutex_);
  const auto found = find_mt5_processes();
  std::set<std::string> active;
  for (const auto& terminal : found) {
    // Two found entries with the same install map to one id and update one record.
    const auto tid = terminal_id(terminal.install_dir);
    active.insert(tid);
    const auto dir = files_dir(terminal.install_dir);
    auto heartbeat = exchange_.check_heartbeat(platform::utf8_path(dir));
    log_.debug("[MT5 Scan] tid=%s files_dir=%s connected=%s account=%s", tid, dir, heartbeat.live,
               heartbeat.account_info ? (*heartbeat.account_info)["account_login"] : Json());
    const std::string status = heartbeat.live ? model::kConnected : model::kDetected;
    const double now = epoch_seconds(hooks_.clock());
    bool is_new = false;
    {
      std::lock_guard lock(lock_);
      const auto known = index_.find(tid);
      if (known == index_.end()) {
        // A new record's position goes into index_ just before it is appended, so the index equals
        // its slot.
        index_[tid] = terminals_.size();
        terminals_.push_back(model::terminal_record(tid, terminal.install_dir, dir, terminal.pid,
                                                    status, heartbeat.account_info, now));
        is_new = true;
      } else {
        Json& record = terminals_[known->second];
        record["pid"] = terminal.pid;
        record["status"] = status;
        // Account figures from an earlier pass are kept when this heartbeat yields none.
        if (heartbeat.account_info) model::set_account_info(record, *heartbeat.account_info);
        record["last_seen"] = now;
      }
      // The list is republished after each terminal, so readers see the pass as it progresses.
      publish_locked();
    }
    if (is_new) {
      log_.info("New MT5 terminal detected: %s (PID %d) status=%s", terminal.install_dir,
                terminal.pid, status);
    }
  }

  std::vector<std::string> gone;
  {
    std::lock_guard lock(lock_);
    // Every record not seen in this pass becomes offline. Only those that were not already offline
    // are logged.
    for (auto& record : terminals_) {
      const auto id = model::record_text(record, "id");
      if (active.contains(id)) continue;
      if (model::record_text(record, "status") != model::kOffline) gone.push_back(id);
      record["status"] = model::kOffline;
    }
    publish_locked();
  }
  for (const auto& id : gone) log_.info("MT5 terminal went offline: %s", id);
}

// --- scanner thread -------------------------------------------------------------------------

void Mt5Manager::start_scanner() {
  // scan_once runs every kScanInterval on a thread named mt5-scanner, and each error the runner
  // reports is logged as a scanner error.
  const bool started = scanner_.start_periodic(
      "mt5-scanner", kScanInterval, [this] { scan_once(); },
      [this](const std::string& what) { log_.error("Scanner error: %s", what); });
  if (started) log_.info("MT5 terminal scanner started.");
}

void Mt5Manager::stop_scanner() {
  scanner_.stop();
}

}  // namespace korvane::mt5
