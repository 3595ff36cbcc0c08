#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/logging.hpp"

namespace korvane::tradingview {

// Whether a process's image name is TradingView Desktop's executable: "TradingView.exe"
// compared without case on Windows, "tradingview" elsewhere. Whole names only: a program whose
// name merely contains the word ("TradingViewNotes.exe") is never counted or closed.
bool is_tradingview_image(std::string_view image_name);

// Of several found installations, the one in the highest version folder ("app-1.10.0" after
// "app-1.9.2"): paths compare part by part, digit runs as numbers.
bool version_path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// The Application User Model ID of a Store package folder ("TradingView.Desktop_1.2.0.0_x64__pid"),
// from its AppxManifest.xml; nullopt when the folder is not a package.
std::optional<std::string> packaged_app_id(const std::filesystem::path& package_folder);

struct LauncherSettings {
  int cdp_port = 9222;
  // The `tradingview_path` setting, read at each search ("" when unset); searched first.
  std::function<std::string()> configured_path;
  std::chrono::milliseconds close_wait{3000};  // between the polite close and the forced kill
  std::chrono::milliseconds settle{1000};      // after the forced kill
  std::chrono::seconds port_wait{30};
};

// TradingView Desktop with its remote-debugging port open: finds the executable, closes a
// TradingView running without the port, starts it with the switch and waits for the port.
// Every call blocks its caller; overlapping ensure calls (start-up, the tray) take turns.
class TvLauncher {
 public:
  explicit TvLauncher(LauncherSettings settings);

  std::optional<std::filesystem::path> find_tradingview_exe() const;
  bool is_debug_port_open() const;
  bool is_tradingview_running() const;
  // The number of processes asked to end.
  int kill_tradingview() const;
  bool launch_tradingview_with_debug(const std::filesystem::path& exe) const;
  bool wait_for_debug_port(std::chrono::seconds timeout) const;
  // True when TradingView Desktop runs with the debugging port open.
  bool ensure_tradingview_with_debug();
  // True when TradingView runs and its port is closed, outside a restart of ours: one the trader
  // opened by hand without the switch. Any thread.
  bool runs_without_debug_port() const;

 private:
  std::optional<std::filesystem::path> find_windows() const;
  std::optional<std::filesystem::path> highest_match(const std::filesystem::path& root,
                                                     std::string_view first_folder_prefix) const;
  std::string switch_text() const;

  LauncherSettings settings_;
  logging::Logger log_{"korvane.tv_launcher"};
  std::mutex ensure_mutex_;
  std::atomic<bool> restarting_{false};
};

}  // namespace korvane::tradingview
