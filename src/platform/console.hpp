#pragma once

namespace korvane::platform {

// Where standard output or standard error leads when the process starts.
enum class StreamTarget {
  none,        // nowhere usable: a windowed program started without redirection
  redirected,  // a file, a pipe or a device other than a console: kept as it is
  console,     // a console
};

// What a windowed program does about a console before anything is written.
struct ConsolePlan {
  bool open_own = false;       // open a console of its own (--console)
  bool attach_parent = false;  // join the console of the program that started it, when it has one
  bool reopen_output = false;  // standard output goes to that console once there is one
  bool reopen_error = false;   // standard error likewise
};

// Redirected streams are kept whatever else happens: what started the process with a file or a
// pipe reads the log, --help and --version there. A stream that leads nowhere (or to a console
// this process is not attached to) goes to the console: the one asked for, else the starter's.
[[nodiscard]] ConsolePlan plan_console(StreamTarget output, StreamTarget error,
                                       bool console_requested);

// Called first in main. Windows (Korvane.exe is a windowed program, with no console of its
// own): carries out plan_console for the streams the process was given, and writes UTF-8 to a
// console it joined or opened (the starter's console gets its code page back at the end).
// Elsewhere nothing changes: the streams are the terminal's or the redirection's already.
void connect_console(bool console_requested);

}  // namespace korvane::platform
