#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::shell {

// Where the update script works and what it starts again.
struct UpdateScriptPlaces {
  std::string install_dir;  // the executable's folder: tmp_update, update.lock, update.log
  std::string working_dir;  // the folder Korvane was started from (relative arguments)
  std::string executable;   // the full path of Korvane.exe
  std::vector<std::string> arguments;  // the arguments Korvane was started with
};

// One argument as a quoted word of a batch-file line that the started program reads back as
// the same argument: inside quotes cmd leaves & | < > ^ alone, '%' is doubled (a batch file reads
// "%%" as one '%'), and backslashes before the closing quote are doubled for the program's
// argument reader. Throws std::invalid_argument for a '"' or a line break, which no quoting
// carries through cmd safely.
[[nodiscard]] std::string quote_argument_for_cmd(std::string_view argument);

// The text of apply_update.bat, lines ended with CR LF (UTF-8; the caller converts it to the
// system's code page). It changes to the installation folder, waits until Korvane has ended
// (update.lock can be deleted once its holder is gone; one try a second, 60 at most),
// copies tmp_update over the installation, removes it and starts Korvane again with its
// arguments; when the copy fails it keeps tmp_update, writes the failure to update.log and
// starts the installed Korvane with --no-update-check added, so a broken package is not
// retried in a loop.
[[nodiscard]] std::string apply_update_script(const UpdateScriptPlaces& places);

}  // namespace korvane::shell
