#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvane::platform {

// The user's log-on entry that starts Korvane, one per user. Windows: the value "Korvane" under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run holding the program's quoted path (the
// installer writes the same value). Elsewhere: the XDG autostart entry korvane.desktop under
// $XDG_CONFIG_HOME/autostart (~/.config/autostart when unset).

// Where the entry lives, as the user would look for it.
[[nodiscard]] std::string autostart_location();

// The program the entry starts; nullopt without an entry. Throws std::runtime_error when the
// entry cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> autostart_program();

// Writes the entry so that it starts `program` (replacing an earlier one). Throws
// std::runtime_error.
void enable_autostart(const std::filesystem::path& program);

// Removes the entry; nothing happens without one. Throws std::runtime_error.
void disable_autostart();

}  // namespace korvane::platform
