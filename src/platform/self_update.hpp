#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform {

// Whether Korvane replaces its own files when a newer version is published (Windows). Elsewhere
// the package manager or the user installs it, and the update check only reports.
bool replaces_own_files();

// The arguments this process was started with, after the program's name, as UTF-8.
std::vector<std::string> startup_arguments();

// UTF-8 text in the system's ANSI code page (what cmd reads a batch file in); the text itself
// off Windows. Throws std::runtime_error when a character has no form in that code page.
std::string to_system_code_page(std::string_view utf8);

// Opens `path` (created when missing) so that nobody else may open it, and keeps it open until
// the process ends. Throws std::system_error.
void hold_open_unshared_until_exit(const std::filesystem::path& path);

// Starts the batch file `script` through the system's command shell in `working_dir`: detached,
// without a window, inheriting no handle of ours; it goes on after this process ends. Throws
// std::runtime_error (always off Windows).
void start_detached_script(const std::filesystem::path& script,
                           const std::filesystem::path& working_dir);

}  // namespace korvane::platform
