#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::shell {

// What the update script is told through its environment, never through its text: the text
// stays ASCII whatever the folder or user name, and cmd reads the environment as Unicode
// whatever its console code page.
namespace update_env {
inline constexpr std::string_view kAction = "KORVANE_ACTION";       // "install" or "rollback"
inline constexpr std::string_view kDir = "KORVANE_DIR";             // the installation folder
inline constexpr std::string_view kExecutable = "KORVANE_EXE";      // <folder>\Korvane.exe
inline constexpr std::string_view kPrevious = "KORVANE_PREVIOUS";   // the executable that ran
inline constexpr std::string_view kWorkingDir = "KORVANE_WORKDIR";  // where Korvane was started
inline constexpr std::string_view kArguments = "KORVANE_ARGS";      // quoted, see quote_argument
inline constexpr std::string_view kOldPid = "KORVANE_OLD_PID";      // the process that wrote it
inline constexpr std::string_view kNewVersion = "KORVANE_NEW_VERSION";
// Tests shorten the script's 60 s waits with a number of seconds here (it reaches the script
// through Korvane's own environment); any other value leaves them at 60 s.
inline constexpr std::string_view kTestWait = "KORVANE_TEST_UPDATE_WAIT";
// Set by the script for the version it starts: that process confirms the update by deleting
// update.pending once its HTTP service listens.
inline constexpr std::string_view kConfirm = "KORVANE_UPDATE_CONFIRM";
}  // namespace update_env

// One argument as a quoted word that cmd passes on whole after expanding %KORVANE_ARGS%
// (expanded text is not expanded again, and inside quotes & | < > ^ are plain characters) and
// that the started program reads back as the same argument (backslashes before the closing
// quote doubled). Throws std::invalid_argument for a '"' or a line break.
[[nodiscard]] std::string quote_argument(std::string_view argument);

// The package's files, relative to the installation folder ('/' or '\' between parts). Their
// names hold only ASCII letters, digits, space, '.', '_' and '-' (the package rules).
struct UpdateScriptFiles {
  std::vector<std::string> members;      // every file of tmp_update (and of update_backup)
  std::vector<std::string> new_members;  // those the installation did not hold: a rollback
                                         // deletes them, it never restores them
};

// The files an install or a rollback handles: every file of tmp_update (`staged`) and of
// update_backup (`backed_up`). New are those the installation does not hold (`installed` answers
// for its folder) and those `added` names (the list an interrupted install wrote), but never a
// backed-up one: that is the installation's own, restored even where its place is empty now.
[[nodiscard]] UpdateScriptFiles update_script_files(
    const std::vector<std::string>& staged, const std::vector<std::string>& backed_up,
    const std::function<bool(const std::string&)>& installed, const std::set<std::string>& added);

// The text of apply_update.bat: ASCII, CR LF line ends, run by `cmd /d /v:off /c`. It changes
// to %KORVANE_DIR% and waits until Korvane has ended (update.lock can be deleted once its holder
// is gone; one try a second, 60 at most). To install, it moves the files to be replaced to
// update_backup\, copies tmp_update's files over the installation, writes update.pending and
// starts %KORVANE_EXE%, which deletes the marker once it serves; then it removes tmp_update and
// update_backup. A failed move or copy, a marker still present 60 s later or a Korvane that did
// not end in 60 s rolls back: the process is ended by its id (the marker holds the new one's),
// the backup restored, the new files removed, the version remembered in update.failed, and
// %KORVANE_PREVIOUS% started with --no-update-check. Each outcome is one line of update.log;
// update.added (the list of new files, written before the script starts) goes with the backup.
// With %KORVANE_ACTION% "rollback" it only restores what an interrupted install left.
[[nodiscard]] std::string apply_update_script(const UpdateScriptFiles& files);

}  // namespace korvane::shell
