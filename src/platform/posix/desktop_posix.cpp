/*
 * Desktop helpers for POSIX: spotting a graphical session, printing errors to standard error,
 * opening a browser through xdg-open, exiting at once, and waiting for a termination signal.
 * hold_termination_requests blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and threads
 * started afterwards inherit that mask. wait_for_termination_request then takes one of those
 * signals with sigwait.
 */
#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigset_t and sigwait are POSIX
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/desktop.hpp"
#include "platform/paths.hpp"

extern char** environ;

namespace korvane::platform {

bool desktop_available() {
  // A set variable counts even when its value is empty.
  return environment("DISPLAY").has_value() || environment("WAYLAND_DISPLAY").has_value();
}

void show_error_box(const std::string& title, const std::string& message, bool /*headless*/) {
  std::cerr << title << "\n" << message << std::endl;
}

bool open_browser(const std::string& url) {
  // xdg-open gets the address as one argument: no shell ever reads it.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // xdg-open's own output is discarded; standard input stays inherited.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc =
      posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // Waits for xdg-open itself; the result is true only when it exits normally with status 0.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void exit_now(int code) {
  prepare_exit();
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no atexit handlers and flushes no streams, hence the flushes before it.
  std::_Exit(code);
}

namespace {

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void hold_termination_requests() {
  // Every thread started later inherits the mask, so only sigwait below takes the signal.
  const sigset_t set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_termination_request() {
  const sigset_t set = termination_signals();
  // Blocking here too lets sigwait take the signal in this thread; the signal number is not used.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int signal_number = 0;
  sigwait(&set, &signal_number);
}

}  // namespace korvane::platform
