#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::platform {

// One running process as the system lists it.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string image_name;                      // the executable's file name ("terminal64.exe")
  std::optional<std::string> executable_path;  // absent when the system denied access
};

// One walk of the process list: the processes that could be examined, and a text for each
// one that ended or refused while it was examined.
struct ProcessWalk {
  std::vector<ProcessEntry> processes;
  std::vector<std::string> access_errors;
  std::size_t examined = 0;
};

// The id of the calling process.
std::uint32_t current_process_id();

// Walks the system's process list (Toolhelp32 on Windows, /proc elsewhere).
ProcessWalk list_processes();

// A process id and executable path reported by the system's management service.
struct ProcessPath {
  std::uint32_t pid = 0;
  std::string executable_path;
};

// Asks the system's management service (WMI's Win32_Process on Windows, the same query the
// retired `wmic` tool ran) for the processes whose image name matches one of the WQL LIKE
// `name_patterns`. It often sees executable paths that the process walk is denied. nullopt where
// the system has no such service; throws std::runtime_error when the query fails or takes longer
// than `timeout`.
[[nodiscard]] std::optional<std::vector<ProcessPath>> query_process_paths(
    const std::vector<std::string>& name_patterns, std::chrono::milliseconds timeout);

}  // namespace korvane::platform
