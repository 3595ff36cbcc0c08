#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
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

// Where the process model differs (executable names, install places): Windows or not.
#ifdef _WIN32
inline constexpr bool kRunsOnWindows = true;
#else
inline constexpr bool kRunsOnWindows = false;
#endif

// Asks a process to end by itself: WM_CLOSE to each of its top-level windows on Windows (a
// process without windows is left for the forced kill), SIGTERM elsewhere. False when the
// process could not be reached (ended, access denied).
bool request_close(std::uint32_t pid);

// Ends a process at once (TerminateProcess, SIGKILL). False when that failed.
bool force_kill(std::uint32_t pid);

// How a detached start went.
struct LaunchOutcome {
  bool started = false;
  bool access_denied = false;  // the system refused for lack of permission
  std::string error;           // why it did not start
};

// Starts `program` with `arguments` detached from Korvane, without a window
// (DETACHED_PROCESS | CREATE_NO_WINDOW on Windows), standard output and error on the null
// device, in `working_dir` (Korvane's own when empty). Korvane keeps no handle and never waits.
LaunchOutcome launch_detached(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments,
                              const std::filesystem::path& working_dir);

// The same start through the system's command shell (cmd.exe, /bin/sh), the program's path
// quoted and handed over so that nothing in it (%, &, $) is expanded; Korvane's working
// directory.
LaunchOutcome launch_through_shell(const std::filesystem::path& program,
                                   const std::vector<std::string>& arguments);

// Starts a Store (packaged) app by its Application User Model ID through the package
// activation API, with `arguments`. Off Windows it never starts.
LaunchOutcome activate_packaged_app(const std::string& app_user_model_id,
                                    const std::string& arguments);

// Runs a program to its end without a window, its standard error discarded: its standard
// output, or nullopt when it could not start or ended with a non-zero status.
[[nodiscard]] std::optional<std::string> run_for_output(const std::string& program,
                                                        const std::vector<std::string>& arguments);

}  // namespace korvane::platform
