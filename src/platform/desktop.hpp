#pragma once

#include <functional>
#include <string>

namespace korvane::platform {

// Whether a desktop session is there to show windows and a tray icon.
bool desktop_available();

// A modal error box with one OK button; returns once the user closed it. Headless (or
// without a desktop) the title and text go to standard error instead.
void show_error_box(const std::string& title, const std::string& message, bool headless);

// Opens the user's default browser at `url`; false when it could not be started.
bool open_browser(const std::string& url);

// Ends the process at once with `code`: no thread is joined; only the exit preparation runs.
[[noreturn]] void exit_now(int code);

// What must reach its files before the process ends (queued log lines, a pending write):
// exit_now runs it first, once, whoever calls it. `resume` undoes what it closed when the end
// is called off (exit_called_off). Empty removes them.
void set_exit_preparation(std::function<void()> prepare, std::function<void()> resume = {});
// Runs the exit preparation unless it ran already (exit_now's first step); a second caller
// waits until the first has prepared.
void prepare_exit();
// The end announced was called off (Windows cancelled the end of the session): the
// preparation's `resume` runs, and the next way to end prepares again.
void exit_called_off();

// Called first in main, before any thread starts: SIGINT and SIGTERM (a console close on
// Windows) are then kept for wait_for_termination_request instead of ending the process.
void hold_termination_requests();

// Blocks the calling thread until SIGINT or SIGTERM (a console close on Windows) arrives.
void wait_for_termination_request();

}  // namespace korvane::platform
