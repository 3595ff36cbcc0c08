/*
 * Builds the text of the Windows batch script that installs an update or rolls it back. It also
 * provides quote_argument, for arguments passed through the environment, and update_script_files,
 * which decides which files count as new. apply_update_script turns every member into a backslash
 * path and collects their folders. It then emits labelled blocks in this order: wait for Korvane
 * to end, back up and copy, start the new version and wait for it to confirm, then either clean up
 * or fall into the shared roll_back block. Every name goes through windows_path before it enters a
 * line.
 */
#include "shell/update_script.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>
#include <stdexcept>

namespace korvane::shell {
namespace {

// The package name characters without '/', which windows_path has already replaced. '%', '!', '&',
// '^' and quotes are excluded, so cmd never reads part of a name as syntax.
bool is_script_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '.' || c == '_' || c == '-' || c == '\\';
}

// A member as a Windows relative path; refuses what a batch line could not carry literally.
std::string windows_path(std::string_view member) {
  // "bin/app.exe" becomes "bin\app.exe". An empty name, or one that starts with a separator,
  // throws instead of yielding a path outside the installation folder.
  std::string path(member);
  std::replace(path.begin(), path.end(), '/', '\\');
  if (path.empty() || path.front() == '\\' ||
      !std::all_of(path.begin(), path.end(), is_script_safe)) {
    throw std::invalid_argument("nome de arquivo do pacote impróprio para o script: " +
                                std::string(member));
  }
  return path;
}

// Every folder that holds a member, parents first.
std::set<std::string> folders_of(const std::vector<std::string>& paths) {
  // Every prefix that ends before a backslash: "a\b\c.dll" adds "a" and "a\b". The set's ordering
  // puts "a" before "a\b".
  std::set<std::string> folders;
  for (const auto& path : paths) {
    for (auto cut = path.find('\\'); cut != std::string::npos; cut = path.find('\\', cut + 1)) {
      folders.insert(path.substr(0, cut));
    }
  }
  return folders;
}

std::string cmd_quoted(std::string_view text) {
  // Wrapping in quotes is enough here only because windows_path has already ruled out quotes, '%'
  // and the other characters cmd treats as syntax.
  return "\"" + std::string(text) + "\"";
}

// Repeats `test` (lines that leave the loop by a goto) once a second; after 60 tries goes to
// `late_label`.
void add_wait(std::vector<std::string>& lines, const std::string& loop,
              std::initializer_list<std::string> test, const std::string& late_label) {
  // The counter is reset before the label, so each wait has its own budget. The test lines run
  // before the counter rises, so with korvane_wait 60 the late label is taken after the 60th
  // failed test, after 59 pauses.
  lines.emplace_back("set /a korvane_tries=0");
  lines.push_back(":" + loop);
  lines.insert(lines.end(), test);
  lines.emplace_back("set /a korvane_tries+=1");
  lines.push_back("if %korvane_tries% geq %korvane_wait% goto " + late_label);
  // `ping` is the one-second pause that every Windows has and that needs no console.
  lines.emplace_back("ping -n 2 127.0.0.1 > nul");
  lines.push_back("goto " + loop);
}

void log_line(std::vector<std::string>& lines, std::string_view text) {
  // The log line is written relative to the current folder, which is %KORVANE_DIR% at every call
  // here. %DATE% and %TIME% are expanded when the line runs.
  lines.push_back(">> \"update.log\" echo %DATE% %TIME% " + std::string(text));
}

}  // namespace

std::string quote_argument(std::string_view argument) {
  if (argument.find_first_of("\"\r\n") != std::string_view::npos) {
    throw std::invalid_argument("argumento com aspas ou quebra de linha");
  }
  std::string quoted_word = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    // Any character other than a backslash resets the count, so only the final run is counted.
    backslashes = c == '\\' ? backslashes + 1 : 0;
    quoted_word += c;
  }
  // The program's reader takes "\"" as a quote: the backslashes before the closing one double.
  quoted_word.append(backslashes, '\\');
  return quoted_word + "\"";
}

// members is the sorted union of both lists, with each name once. Example: staged {a, b},
// backed_up {b}, added empty and installed(a) false give members {a, b} and new_members {a},
// because b is in the backup.
UpdateScriptFiles update_script_files(const std::vector<std::string>& staged,
                                      const std::vector<std::string>& backed_up,
                                      const std::function<bool(const std::string&)>& installed,
                                      const std::set<std::string>& added) {
  std::set<std::string> members(staged.begin(), staged.end());
  members.insert(backed_up.begin(), backed_up.end());
  const std::set<std::string> in_backup(backed_up.begin(), backed_up.end());
  UpdateScriptFiles files;
  for (const auto& member : members) {
    if (!in_backup.contains(member) && (added.contains(member) || !installed(member))) {
      files.new_members.push_back(member);
    }
    files.members.push_back(member);
  }
  return files;
}

std::string apply_update_script(const UpdateScriptFiles& files) {
  std::vector<std::string> members;
  // windows_path throws std::invalid_argument for an unfit name before any line is built, so no
  // partial script is ever returned.
  for (const auto& member : files.members) members.push_back(windows_path(member));
  std::set<std::string> fresh;
  // fresh holds converted paths so that it can be compared with the converted members below.
  for (const auto& member : files.new_members) fresh.insert(windows_path(member));
  const auto folders = folders_of(members);

  // The opening lines set korvane_wait to 60 for any test value below 1. If %KORVANE_DIR% cannot
  // be entered, the script stops at once with exit code 1.
  std::vector<std::string> lines = {
      "@echo off",
      "setlocal",
      // Only the version this script starts may confirm the update.
      "set \"KORVANE_UPDATE_CONFIRM=\"",
      "set \"korvane_kill_pid=\"",
      // 60 s for each wait, unless a test shortens them.
      "set /a korvane_wait=60",
      "if defined KORVANE_TEST_UPDATE_WAIT set /a korvane_wait=KORVANE_TEST_UPDATE_WAIT",
      "if %korvane_wait% lss 1 set /a korvane_wait=60",
      "cd /d \"%KORVANE_DIR%\"",
      "if errorlevel 1 exit /b 1",
  };
  // Korvane holds update.lock open unshared until it ends, so the file cannot be deleted before.
  add_wait(lines, "wait_for_korvane",
           {"del \"update.lock\" > nul 2> nul", "if not exist \"update.lock\" goto korvane_ended"},
           "korvane_still_running");
  lines.emplace_back(":korvane_still_running");
  log_line(lines, "Korvane did not end in 60 s: rolling back");
  // Korvane is still alive, so its id is handed to roll_back for taskkill before any restore.
  lines.emplace_back("set \"korvane_kill_pid=%KORVANE_OLD_PID%\"");
  lines.emplace_back("goto roll_back");

  lines.emplace_back(":korvane_ended");
  // A rollback request skips installing and reuses the same roll_back block as a failed install.
  lines.emplace_back(R"(if "%KORVANE_ACTION%"=="rollback" goto roll_back)");
  log_line(lines, "installing %KORVANE_NEW_VERSION%");
  // An earlier backup is cleared so that only files this install moves end up in it. The backup
  // folder tree is made first because move creates no folders.
  lines.emplace_back(R"(if exist "update_backup" rmdir /s /q "update_backup")");
  lines.emplace_back("mkdir \"update_backup\"");
  for (const auto& folder : folders) {
    lines.push_back("if not exist " + cmd_quoted("update_backup\\" + folder) + " mkdir " +
                    cmd_quoted("update_backup\\" + folder));
  }
  for (const auto& member : members) {
    // New files have no installed copy to keep. Any other member is moved only if present, and a
    // failed move goes to copy_failed.
    if (fresh.contains(member)) continue;
    lines.push_back("if exist " + cmd_quoted(member) + " move /y " + cmd_quoted(member) + " " +
                    cmd_quoted("update_backup\\" + member) + " > nul");
    lines.emplace_back("if errorlevel 1 goto copy_failed");
  }
  for (const auto& folder : folders) {
    lines.push_back("if not exist " + cmd_quoted(folder) + " mkdir " + cmd_quoted(folder));
  }
  for (const auto& member : members) {
    // Every member is copied from tmp_update, the new ones included. Copying rather than moving
    // keeps tmp_update whole until confirmed or start_previous removes it.
    lines.push_back("copy /y " + cmd_quoted("tmp_update\\" + member) + " " + cmd_quoted(member) +
                    " > nul");
    lines.emplace_back("if errorlevel 1 goto copy_failed");
  }
  // The marker exists before the new version starts, so only its deletion ends the confirmation
  // wait.
  lines.emplace_back("> \"update.pending\" echo starting");
  lines.emplace_back("cd /d \"%KORVANE_WORKDIR%\"");
  lines.emplace_back("set \"KORVANE_UPDATE_CONFIRM=1\"");
  // start returns at once, so the confirmation variable is cleared again right away and the script
  // goes on to wait in %KORVANE_DIR%.
  lines.emplace_back(R"(start "" "%KORVANE_EXE%" %KORVANE_ARGS%)");
  lines.emplace_back("set \"KORVANE_UPDATE_CONFIRM=\"");
  lines.emplace_back("cd /d \"%KORVANE_DIR%\"");
  add_wait(lines, "wait_for_confirmation", {"if not exist \"update.pending\" goto confirmed"},
           "not_confirmed");
  lines.emplace_back(":not_confirmed");
  log_line(lines, "%KORVANE_NEW_VERSION% did not confirm in 60 s: rolling back");
  // The new process wrote its id into the marker.
  lines.emplace_back("set /p korvane_kill_pid=< \"update.pending\"");
  lines.emplace_back("goto roll_back");

  lines.emplace_back(":confirmed");
  // Staging folders and markers are removed only after confirmation; until then they stay for a
  // rollback.
  lines.emplace_back("rmdir /s /q \"tmp_update\"");
  lines.emplace_back("rmdir /s /q \"update_backup\"");
  lines.emplace_back("del \"update.ready\" > nul 2> nul");
  lines.emplace_back("del \"update.added\" > nul 2> nul");
  log_line(lines, "installed %KORVANE_NEW_VERSION%");
  lines.emplace_back("goto done");

  // Falls through into roll_back with korvane_kill_pid still empty, so no process is ended.
  lines.emplace_back(":copy_failed");
  log_line(lines, "copying %KORVANE_NEW_VERSION% failed: rolling back");

  lines.emplace_back(":roll_back");
  // korvane_kill_pid is empty after a copy failure or a rollback request, so taskkill runs only
  // when a process id is known.
  lines.emplace_back(
      "if defined korvane_kill_pid taskkill /f /pid %korvane_kill_pid% > nul 2> nul");
  // The ended process lets go of its files within moments; a restore that fails is retried.
  lines.emplace_back("set \"korvane_restore_failed=\"");
  // Each pass moves every backed-up member back and deletes every new one. A backup file that is
  // still present marks the pass failed, and up to 30 passes run about a second apart.
  lines.emplace_back("set /a korvane_tries=0");
  lines.emplace_back(":restore");
  lines.emplace_back("set \"korvane_restore_failed=\"");
  for (const auto& member : members) {
    const auto backup = cmd_quoted("update_backup\\" + member);
    std::string move_back = "if exist " + backup;
    move_back.append(" move /y ").append(backup).append(" ").append(cmd_quoted(member));
    lines.push_back(move_back + " > nul 2> nul");
    lines.push_back("if exist " + backup + " set \"korvane_restore_failed=1\"");
    // New members are deleted on every pass; backed-up ones need no delete because moving them
    // back replaces them.
    if (fresh.contains(member)) {
      lines.push_back("if exist " + cmd_quoted(member) + " del /f /q " + cmd_quoted(member) +
                      " > nul 2> nul");
    }
  }
  lines.emplace_back("if not defined korvane_restore_failed goto restored");
  lines.emplace_back("set /a korvane_tries+=1");
  lines.emplace_back("if %korvane_tries% geq 30 goto restore_failed");
  lines.emplace_back("ping -n 2 127.0.0.1 > nul");
  lines.emplace_back("goto restore");
  // Skips removing update_backup and update.added, so both stay for the rollback at the next
  // start.
  lines.emplace_back(":restore_failed");
  log_line(lines, "restoring update_backup failed: it is kept");
  lines.emplace_back("goto start_previous");
  lines.emplace_back(":restored");
  lines.emplace_back(R"(if exist "update_backup" rmdir /s /q "update_backup")");
  // Kept while a backup is: the rollback at the next start still tells the new files apart.
  lines.emplace_back("del \"update.added\" > nul 2> nul");
  log_line(lines, "rolled back %KORVANE_NEW_VERSION%: the previous version restarts");
  // Both rollback outcomes end here. The previous executable is restarted from the original
  // working folder.
  lines.emplace_back(":start_previous");
  lines.emplace_back(R"(if exist "tmp_update" rmdir /s /q "tmp_update")");
  // The version that failed is remembered, so it is not installed again.
  lines.emplace_back(R"(if exist "update.ready" move /y "update.ready" "update.failed" > nul)");
  // A marker left by an unconfirmed start is removed, so it is not mistaken for a pending update
  // later.
  lines.emplace_back("del \"update.pending\" > nul 2> nul");
  lines.emplace_back("cd /d \"%KORVANE_WORKDIR%\"");
  lines.emplace_back(R"(start "" "%KORVANE_PREVIOUS%" %KORVANE_ARGS% --no-update-check)");
  lines.emplace_back(":done");
  // %~f0 is the script's full path. Putting exit on the same line lets it run after the file
  // deleting itself is gone.
  lines.emplace_back("del \"%~f0\" & exit /b 0");

  std::string script;
  // Every line ends in CR LF, as cmd expects for batch files.
  for (const auto& line : lines) script += line + "\r\n";
  return script;
}

}  // namespace korvane::shell
