#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_text.hpp"
#include "util/py_format.hpp"

namespace korvane::logging {

enum class Level { debug, info, warning, error, critical };

// DEBUG, INFO, WARNING, ERROR, CRITICAL
std::string_view level_name(Level level);

// The per-request lines of the HTTP service log through this name: they reach the console
// and the file, never the dashboard ring or the live stream.
inline constexpr std::string_view kAccessLoggerName = "korvane.access";

// A named logger. Messages are printf-style texts filled by py_format, so log calls carry
// the system's texts exactly as written.
class Logger {
 public:
  explicit Logger(std::string name);

  const std::string& name() const { return name_; }

  template <class... Args>
  void debug(std::string_view format, const Args&... args) const {
    write(Level::debug, py_format(format, args...));
  }
  template <class... Args>
  void info(std::string_view format, const Args&... args) const {
    write(Level::info, py_format(format, args...));
  }
  template <class... Args>
  void warning(std::string_view format, const Args&... args) const {
    write(Level::warning, py_format(format, args...));
  }
  template <class... Args>
  void error(std::string_view format, const Args&... args) const {
    write(Level::error, py_format(format, args...));
  }
  template <class... Args>
  void critical(std::string_view format, const Args&... args) const {
    write(Level::critical, py_format(format, args...));
  }

  void write(Level level, std::string_view message) const;
  void write(Level level, std::string&& message) const;

 private:
  std::string name_;
  const std::string* interned_;  // the same name, kept for the process's life
};

// One formatted record as a sink sees it.
struct Record {
  std::string logger;
  Level level;
  std::string line;                            // the whole formatted line, without the line end
  std::chrono::system_clock::time_point time;  // when it was logged
};

// The dashboard's log ring: the last 500 entries {ts, level, msg}, oldest first; each new
// entry is also handed to the broadcast callback (the live stream), under the ring's lock.
class DashboardLogHandler {
 public:
  static constexpr std::size_t kCapacity = 500;
  using Broadcast = std::function<void(const Json& entry)>;

  DashboardLogHandler();

  // `wanted`, when given, tells whether anyone receives the broadcast now: without, an
  // entry's JSON is not made for it.
  void set_broadcast(Broadcast broadcast, std::function<bool()> wanted = {});
  Json snapshot() const;  // a JSON array, oldest first
  void capture(const Record& record);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct Options {
  std::filesystem::path log_file;  // empty: no file
  bool console = true;
  std::size_t max_bytes = 5242880;
  int backups = 3;
};

// Attaches, in this order, the console, the rotating file and the dashboard ring. Creates the
// log file's folder. Throws when the file cannot be opened. Until start_queue, each line is
// written and flushed by the thread that logs it.
void init(const Options& options);

// From here lines leave the logging thread through a bounded queue (`capacity` lines) that one
// writer thread empties; a full queue makes the logger wait, never drops a line. Woken by a
// line (only a writer asleep on an empty queue is woken), the writer lets the burst gather for
// 1 ms, then takes every queued line at once, formats each line once, hands that text to every
// receiver (the batch reaches the console in one write) and flushes them. The dashboard ring
// alone is filled on the thread that logs, so a reader right after the call sees the line.
// `on_writer_start` runs first on the writer thread (to name it).
void start_queue(std::function<void()> on_writer_start = {}, std::size_t capacity = 8192);

// Writes every queued line, flushes the sinks and stops the writer: later lines are written
// directly again. Every way to end the process calls it first. Safe to call more than once.
void flush_queue();

// The one ring of the process (exists before init, so early lines are kept).
DashboardLogHandler& dashboard_ring();

// Extra receivers of every record (tests read log lines through one). Returns an id for
// remove_listener.
int add_listener(std::function<void(const Record&)> listener);
void remove_listener(int id);

}  // namespace korvane::logging
