#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "http/http_server.hpp"
#include "util/logging.hpp"

namespace korvane::shell {

// What the log-on entry holds.
struct AutostartState {
  bool enabled = false;       // an entry exists
  std::string program;        // the program it starts ("" without one)
  bool this_program = false;  // that program is the running one
  std::string location;       // where the entry lives (the Run value, the .desktop file)
};

// "Iniciar com o Windows": the user's log-on entry that starts Korvane (platform/autostart),
// switched from the tray and the dashboard, and kept pointing at the installed program.
class AutostartSwitch {
 public:
  explicit AutostartSwitch(std::filesystem::path program);

  // Throws std::runtime_error when the entry cannot be read.
  [[nodiscard]] AutostartState state() const;

  // Writes the entry for the running program, or removes it; one log line. Throws
  // std::runtime_error (logged) when the system refuses.
  void set(bool enabled);

  // An existing entry follows the program: after an update installed it (`updated`: the
  // install starts <folder>\Korvane.exe, whatever the old file was called) or when the file it
  // names is gone (the folder moved). An entry naming another program that exists is someone
  // else's choice and stays. Never throws; a failure is logged.
  void follow(bool updated);

 private:
  std::filesystem::path program_;
  mutable std::mutex mutex_;  // the tray and the dashboard may switch at the same moment
  logging::Logger log_{"korvane.server"};
};

// GET /api/autostart (the state) and POST /api/autostart {"enabled": true|false}.
void add_autostart_routes(http::Router& router, AutostartSwitch& autostart);

}  // namespace korvane::shell
