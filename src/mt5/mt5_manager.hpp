#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/connector.hpp"
#include "model/signal.hpp"
#include "mt5/mt5_exchange.hpp"
#include "mt5/signal_pacer.hpp"
#include "platform/background_task.hpp"
#include "platform/processes.hpp"
#include "util/clock.hpp"
#include "util/logging.hpp"

namespace korvane::mt5 {

// A terminal found by one scan: its process (0 when listed from the configuration), its
// executable and its installation directory.
struct FoundTerminal {
  std::int64_t pid = 0;
  std::string exe_path;
  std::string install_dir;
};

// Finds the running MT5 terminals, keeps the registry of known terminals and talks to their
// Expert Advisors through the exchange files: the MT5 connector. Each terminal's lane is the
// pacer's FIFO for it.
class Mt5Manager final : public Connector, public ExecutionResults {
 public:
  static constexpr std::chrono::seconds kScanInterval{5};
  static constexpr std::chrono::seconds kFallbackQueryTimeout{10};
  static constexpr std::chrono::seconds kSignalGapRefresh{1};

  // What a scan asks of the system; tests give their own.
  struct SystemHooks {
    std::function<platform::ProcessWalk()> list_processes = platform::list_processes;
    std::function<std::optional<std::vector<platform::ProcessPath>>()> query_process_paths = [] {
      return platform::query_process_paths({"%terminal64%", "%terminal.exe%"},
                                           kFallbackQueryTimeout);
    };
    clock::Clock clock = clock::system_now;
  };

  // The configuration document as it stands now, read-only (its owner hands the reader in).
  // Called from the scanner thread (the terminals it lists) and from the threads that
  // dispatch (`mt5_signal_gap_ms`).
  using ConfigReader = std::function<std::shared_ptr<const Json>()>;

  // `data_root` is where the MT5 data directories lie (default_data_root() unless configured).
  Mt5Manager(std::filesystem::path data_root, ConfigReader config);
  Mt5Manager(std::filesystem::path data_root, ConfigReader config, SystemHooks hooks);
  ~Mt5Manager() override = default;
  Mt5Manager(const Mt5Manager&) = delete;
  Mt5Manager& operator=(const Mt5Manager&) = delete;

  // Starts the "mt5-scanner" task unless it runs already: one pass at once, then every 5 s.
  void start_scanner();
  // Ends the task (waiting for a pass under way).
  void stop_scanner();

  // Copies of every TerminalRecord, in registration order, whatever their status.
  std::vector<Json> get_terminals() const;
  // The same records as one shared, read-only JSON array, made again when the registry changes:
  // for the fan-out, which reads every record of every signal without a copy.
  std::shared_ptr<const Json> terminal_list() const override;
  [[nodiscard]] TerminalKind kind() const override { return TerminalKind::mt5; }

  // Hands a signal for one registered terminal (whatever its status) to its tv_signal.json,
  // paced by the configuration's mt5_signal_gap_ms (see SignalPacer): false when the id is
  // unknown, the file cannot be written or too many signals already wait. A queued signal's
  // write is told to `later`.
  [[nodiscard]] Handover dispatch_signal(const std::string& terminal_id, const Signal& signal,
                                         WrittenLater later = {});
  // The same for one of its TerminalRecords (the record's `id`).
  [[nodiscard]] Handover submit(const Json& terminal, const Signal& signal,
                                WrittenLater later) override;
  // The tv_signal.json the terminal would read: the signal's members, then a timestamp of 0
  // and the time now.
  [[nodiscard]] std::string preview_text(const Signal& signal) const override;
  // Signals waiting in the pacer, and the pacer's drain before the process ends.
  [[nodiscard]] std::size_t waiting() const override { return pacer_.waiting(); }
  std::size_t drain(std::chrono::steady_clock::time_point deadline) override {
    return pacer_.drain(deadline);
  }
  // Takes one result from the terminal's ea_result.json; nothing for an unknown id.
  [[nodiscard]] std::optional<Json> check_execution_result(const std::string& terminal_id) override;

  // One scan pass (the scanner thread runs these; tests and benchmarks call it directly).
  void scan_once();
  std::vector<FoundTerminal> find_mt5_processes();

  // The terminal id of an installation directory: slashes become "_", colons go, and "_" is
  // trimmed at both ends. "C:\Program Files\MetaTrader 5" -> "C_Program Files_MetaTrader 5".
  static std::string terminal_id(std::string_view install_dir);

  const std::filesystem::path& data_root() const { return data_root_; }

 private:
  void add_query_fallback(std::vector<FoundTerminal>& found);
  void add_config_fallback(std::vector<FoundTerminal>& found);
  std::string resolve_data_dir(const std::string& install_dir);
  std::string files_dir(const std::string& install_dir);
  std::optional<std::string> files_dir_of(const std::string& terminal_id) const;
  std::chrono::milliseconds signal_gap();

  std::filesystem::path data_root_;
  ConfigReader config_;
  SystemHooks hooks_;
  Mt5Exchange exchange_;
  SignalPacer pacer_{exchange_};
  // mt5_signal_gap_ms as last read (under lock_), with the problem last warned about.
  struct SignalGap {
    std::chrono::milliseconds value = kDefaultSignalGap;
    std::optional<std::chrono::steady_clock::time_point> read_at;
    std::string problem;
  };
  SignalGap gap_;

  // The registry: records in registration order, guarded by lock_.
  mutable std::mutex lock_;
  std::vector<Json> terminals_;
  std::map<std::string, std::size_t> index_;
  std::shared_ptr<const Json> list_;  // terminals_ as terminal_list() hands them out
  void publish_locked();

  // Used by the pass alone (scan_mutex_ keeps two passes apart).
  std::mutex scan_mutex_;
  std::map<std::string, std::string> install_to_data_cache_;
  std::set<std::string> assigned_data_dirs_;

  logging::Logger log_{"korvane.mt5_manager"};
  platform::BackgroundTask scanner_;  // last: stops before the members it uses go
};

}  // namespace korvane::mt5
