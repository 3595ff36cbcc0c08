#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::platform {

// Whether Korvane replaces its own files when a newer version is published (Windows). Elsewhere
// the package manager or the user installs it, and the update check only reports.
bool replaces_own_files();

// The arguments this process was started with, after the program's name, as UTF-8.
std::vector<std::string> startup_arguments();

// Opens `path` (created when missing) so that nobody else may open it, and keeps it open until
// the process ends. Throws std::system_error.
void hold_open_unshared_until_exit(const std::filesystem::path& path);

// Starts the batch file `script` through the system's command shell (`cmd /d /v:off /c`: no
// AutoRun, no delayed expansion of '!') in `working_dir`, with this process's environment plus
// `environment` (UTF-8 names and values; the shell reads them as Unicode): detached, without a
// window, inheriting no handle of ours; it goes on after this process ends. Throws
// std::runtime_error (always off Windows).
void start_detached_script(const std::filesystem::path& script,
                           const std::filesystem::path& working_dir,
                           const std::vector<std::pair<std::string, std::string>>& environment);

// The value of the environment variable `name` as UTF-8; "" when it is not set.
std::string environment_variable(const std::string& name);

}  // namespace korvane::platform
