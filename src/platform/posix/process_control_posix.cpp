/*
 * Starts, signals and runs other programs with fork and exec. launch_detached and
 * launch_through_shell pass their argument words to spawn_detached. It forks twice, so the program
 * ends up a child of init, and it reports an exec failure back through a pipe. run_for_output
 * instead waits for a program and returns its standard output. Argument vectors are built before
 * fork.
 */
#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill is POSIX
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/processes.hpp"

namespace korvane::platform {
namespace {

// The pointers point into the buffers of words, so words must outlive argv and stay unchanged; the
// final nullptr ends the list for exec.
std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

void to_null_device(int from_fd) {
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, from_fd);
    // When open hands back from_fd itself, that descriptor is kept and not closed.
    if (null_fd != from_fd) ::close(null_fd);
  }
}

// Double fork: the program becomes a child of init, so no zombie is left behind; an exec
// failure comes back through a close-on-exec pipe.
LaunchOutcome spawn_detached(std::vector<std::string> words, const std::filesystem::path& dir) {
  auto argv = argv_of(words);  // before the fork: the child only calls async-signal-safe code
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {.error = std::strerror(errno)};
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return {.error = std::strerror(errno)};
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    int err = 0;
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) err = errno;
    if (err == 0) {
      to_null_device(STDIN_FILENO);
      to_null_device(STDOUT_FILENO);
      to_null_device(STDERR_FILENO);
      ::execv(argv[0], argv.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  int err = 0;
  // Blocks until the grandchild's write end closes, by exec or by exit. A full int means chdir or
  // exec failed with that errno, and an empty read counts as started.
  const auto n = ::read(report[0], &err, sizeof err);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    return {.access_denied = err == EACCES || err == EPERM, .error = std::strerror(err)};
  }
  return {.started = true, .access_denied = false, .error = {}};
}

}  // namespace

bool request_close(std::uint32_t pid) {
  // True when the signal was sent, not when the process has ended.
  return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

bool force_kill(std::uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

LaunchOutcome launch_detached(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments,
                              const std::filesystem::path& working_dir) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return spawn_detached(std::move(words), working_dir);
}

LaunchOutcome launch_through_shell(const std::filesystem::path& program,
                                   const std::vector<std::string>& arguments) {
  // The path travels as $0, never as shell text.
  std::vector<std::string> words{"/bin/sh", "-c", R"(exec "$0" "$@")", program.string()};
  // exec replaces the shell, and a program without a slash in its name is looked up in PATH.
  words.insert(words.end(), arguments.begin(), arguments.end());
  return spawn_detached(std::move(words), {});
}

LaunchOutcome activate_packaged_app(const std::string&, const std::string&) {
  return {.error = "packaged apps exist only on Windows"};
}

std::optional<std::string> run_for_output(const std::string& program,
                                          const std::vector<std::string>& arguments) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  auto argv = argv_of(words);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    to_null_device(STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A failed exec (exit 127), a death by signal or any non-zero exit gives nullopt, even when some
  // output was read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace korvane::platform
