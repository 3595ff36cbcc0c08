#pragma once

namespace korvane::platform::win32 {

// Gives the console this process joined its code page back (exit_now calls it; a normal end of
// the process does too). Nothing when no console was joined.
void restore_console_code_page();

}  // namespace korvane::platform::win32
