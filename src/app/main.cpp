/*
 * Entry point. It attaches a console when --console is given and parses the options. It then runs
 * either the release check alone or the whole App, and turns a start-up exception into exit code
 * 1.
 */
#include <iostream>

#include "app/app.hpp"
#include "app/options.hpp"
#include "app/release_check_command.hpp"
#include "platform/console.hpp"
#include "platform/desktop.hpp"

#ifndef KORVANE_VERSION
#define KORVANE_VERSION "0.0.0"
#endif

int main(int argc, char** argv) {
  // Before anything is written: a windowed Korvane.exe has no console of its own.
  korvane::platform::connect_console(korvane::console_requested(argc, argv));
  korvane::platform::hold_termination_requests();
  auto parsed = korvane::parse_options(argc, argv, KORVANE_VERSION);
  // Help, the version or a parsing error ends the process here with the code the parser chose.
  if (parsed.exit_code) return *parsed.exit_code;
  if (!parsed.options.release_check.empty()) {
    return korvane::run_release_check(parsed.options, KORVANE_VERSION);
  }
  try {
    korvane::App app(parsed.options, KORVANE_VERSION);
    return app.run();
  } catch (const std::exception& e) {
    // Written to std::cerr because the exception may come from App's constructor, which is where
    // logging is set up.
    std::cerr << "Korvane cannot start: " << e.what() << std::endl;
    return 1;
  }
}
