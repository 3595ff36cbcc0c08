#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "platform/processes.hpp"

namespace korvane::platform {
namespace {

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// readlink into a string; errno is kept for the caller when it fails.
std::optional<std::string> read_link(const std::string& link) {
  std::string buffer(512, '\0');
  for (;;) {
    const auto n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

ProcessWalk list_processes() {
  ProcessWalk walk;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return walk;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!all_digits(entry->d_name)) continue;
    ++walk.examined;
    const std::string base = std::string("/proc/") + entry->d_name;
    ProcessEntry process;
    process.pid = static_cast<std::uint32_t>(std::stoul(entry->d_name));

    // comm is readable for every live process, kernel threads included: when it is gone,
    // the process ended while we looked at it.
    std::ifstream comm(base + "/comm");
    std::string comm_name;
    if (!comm || !std::getline(comm, comm_name)) {
      walk.access_errors.push_back("process " + std::to_string(process.pid) + " ended");
      continue;
    }
    // A zombie has ended; only its parent has not collected it yet.
    std::ifstream stat(base + "/stat");
    std::string stat_text;
    std::getline(stat, stat_text);
    const auto state_at = stat_text.rfind(") ");
    if (state_at != std::string::npos && stat_text.compare(state_at + 2, 1, "Z") == 0) continue;
    if (auto exe = read_link(base + "/exe")) {
      // A replaced executable reads back with this suffix; the path is still the one it ran.
      constexpr std::string_view deleted = " (deleted)";
      if (exe->size() > deleted.size() && exe->ends_with(deleted)) {
        exe->resize(exe->size() - deleted.size());
      }
      const auto slash = exe->rfind('/');
      process.image_name = slash == std::string::npos ? *exe : exe->substr(slash + 1);
      process.executable_path = std::move(*exe);
    } else {
      // Another user's process (EACCES) or a kernel thread (ENOENT): name only.
      process.image_name = comm_name;
    }
    walk.processes.push_back(std::move(process));
  }
  return walk;
}

std::optional<std::vector<ProcessPath>> query_process_paths(const std::vector<std::string>&,
                                                            std::chrono::milliseconds) {
  return std::nullopt;
}

}  // namespace korvane::platform
