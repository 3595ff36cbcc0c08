#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"

namespace korvane::mt5 {

// Where MT5 keeps its data directories: %APPDATA%/MetaQuotes/Terminal, or the relative
// MetaQuotes/Terminal (under the working directory) when APPDATA is unset.
std::filesystem::path default_data_root();

// A path in the form used to compare installations: normalised as a Windows path (slashes
// become backslashes, repeated separators collapse, "." drops, ".." removes the component
// before it, no trailing separator; no file-system access), then lower-cased.
std::string normalize_path(std::string_view path);

// The data directories under `root` that belong to `install_dir`, in listing order: those whose
// heartbeat names the installation (terminal_path), or that have no such heartbeat and whose
// origin.txt (UTF-16 with its mark, or UTF-8) names it.
std::vector<std::string> get_possible_data_dirs(const std::string& install_dir,
                                                const std::filesystem::path& root);

// The data directory chosen for `install_dir`, or `install_dir` itself when none matches
// (portable mode). `assigned` holds the directories already given to other installations.
std::string resolve_best_data_dir(const std::string& install_dir,
                                  const std::set<std::string>& assigned,
                                  const std::filesystem::path& root, clock::TimePoint now);

}  // namespace korvane::mt5
