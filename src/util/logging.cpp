#include "util/logging.hpp"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "util/clock.hpp"
#include "util/rotating_file.hpp"

namespace korvane::logging {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warning:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::critical:
      return spdlog::level::critical;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return Level::debug;
    case spdlog::level::info:
      return Level::info;
    case spdlog::level::warn:
      return Level::warning;
    case spdlog::level::err:
      return Level::error;
    default:
      return Level::critical;
  }
}

// Prints the level as DEBUG, INFO, WARNING, ERROR or CRITICAL.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const auto name = level_name(from_spdlog(msg.level));
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e [%n] %*: %v");
  return formatter;
}

std::string format_line(const spdlog::details::log_msg& msg, spdlog::formatter& formatter) {
  spdlog::memory_buf_t buf;
  formatter.format(msg, buf);
  std::string line(buf.data(), buf.size());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Log/korvane.log through RotatingFile.
class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, int backups)
      : file_(std::move(path), max_bytes, backups) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    file_.write(std::string_view(buf.data(), buf.size()));
  }
  void flush_() override { file_.flush(); }

 private:
  RotatingFile file_;
};

// The console is a courtesy: a process without a usable console (started by a script or a
// scheduler, or whose console went away) still writes the file and the ring. spdlog's console
// writer throws when the write fails, which would skip the receivers after it.
class ConsoleSink final : public spdlog::sinks::stdout_sink_mt {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    try {
      spdlog::sinks::stdout_sink_mt::log(msg);
    } catch (const spdlog::spdlog_ex&) {  // NOLINT(bugprone-empty-catch): dropped on purpose
    }
  }
};

// Hands every record to the ring (minus the access lines) and to the listeners.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  int add(std::function<void(const Record&)> listener) {
    std::lock_guard lock(mutex_);
    listeners_[next_id_] = std::move(listener);
    return next_id_++;
  }
  void remove(int id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Record record{std::string(msg.logger_name.data(), msg.logger_name.size()),
                  from_spdlog(msg.level), format_line(msg, *formatter_), msg.time};
    if (record.logger != kAccessLoggerName) dashboard_ring().capture(record);
    for (const auto& [id, listener] : listeners_) listener(record);
  }
  void flush_() override {}

 private:
  std::map<int, std::function<void(const Record&)>> listeners_;
  int next_id_ = 1;
};

// The writer thread's end of the queue: hands each line to every receiver and flushes them
// after an ERROR or CRITICAL line and whenever the queue is empty, so a burst costs one flush.
class QueueEndSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  QueueEndSink(std::shared_ptr<spdlog::sinks::dist_sink_mt> dist,
               spdlog::details::thread_pool& pool)
      : dist_(std::move(dist)), pool_(pool) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    dist_->log(msg);
    if (msg.level >= spdlog::level::err || pool_.queue_size() == 0) dist_->flush();
  }
  void flush_() override { dist_->flush(); }

 private:
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist_;
  spdlog::details::thread_pool& pool_;
};

// True on the writer thread: a line logged there (by a receiver) is written at once, since
// the writer cannot wait for its own queue.
thread_local bool on_writer_thread = false;

struct Queue {
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<QueueEndSink> end;
  std::mutex loggers_mutex;
  std::map<std::string, std::shared_ptr<spdlog::async_logger>, std::less<>> loggers;

  // One spdlog logger per name: the name is part of each queued line.
  std::shared_ptr<spdlog::async_logger> logger(std::string_view name) {
    std::lock_guard lock(loggers_mutex);
    auto it = loggers.find(name);
    if (it == loggers.end()) {
      auto made = std::make_shared<spdlog::async_logger>(std::string(name), end, pool,
                                                         spdlog::async_overflow_policy::block);
      made->set_level(spdlog::level::trace);
      made->flush_on(spdlog::level::off);
      it = loggers.emplace(std::string(name), std::move(made)).first;
    }
    return it->second;
  }
};

struct Hub {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<CaptureSink> capture = std::make_shared<CaptureSink>();
  // Held shared while a line is queued, exclusively while the queue starts or stops.
  std::shared_mutex queue_mutex;
  std::unique_ptr<Queue> queue;
  Hub() {
    capture->set_formatter(make_formatter());
    dist->add_sink(capture);
  }
};

// Never destroyed: daemon threads may still log while the process ends.
Hub& hub() {
  static auto* instance = new Hub;
  return *instance;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warning:
      return "WARNING";
    case Level::error:
      return "ERROR";
    case Level::critical:
      return "CRITICAL";
  }
  return "INFO";
}

Logger::Logger(std::string name) : name_(std::move(name)) {}

void Logger::write(Level level, std::string_view message) const {
  auto& h = hub();
  const spdlog::string_view_t text(message.data(), message.size());
  if (!on_writer_thread) {
    std::shared_lock lock(h.queue_mutex);
    if (h.queue) {
      h.queue->logger(name_)->log(spdlog::log_clock::now(), spdlog::source_loc{}, to_spdlog(level),
                                  text);
      return;
    }
  }
  spdlog::details::log_msg msg(spdlog::string_view_t(name_.data(), name_.size()), to_spdlog(level),
                               text);
  h.dist->log(msg);
  h.dist->flush();
}

struct DashboardLogHandler::State {
  std::mutex mutex;
  std::deque<Json> entries;
  Broadcast broadcast;
};

DashboardLogHandler::DashboardLogHandler() : state_(std::make_shared<State>()) {}

void DashboardLogHandler::set_broadcast(Broadcast broadcast) {
  std::lock_guard lock(state_->mutex);
  state_->broadcast = std::move(broadcast);
}

Json DashboardLogHandler::snapshot() const {
  std::lock_guard lock(state_->mutex);
  Json list = Json::array();
  for (const auto& entry : state_->entries) list.push_back(entry);
  return list;
}

void DashboardLogHandler::capture(const Record& record) {
  Json entry = {{"ts", clock::iso_local(record.time)},
                {"level", std::string(level_name(record.level))},
                {"msg", record.line}};
  // The ring's lock is held while broadcasting: the log handler's lock comes before the
  // stream's subscriber lock, never the other way round.
  std::lock_guard lock(state_->mutex);
  if (state_->entries.size() == kCapacity) state_->entries.pop_front();
  state_->entries.push_back(entry);
  if (state_->broadcast) state_->broadcast(entry);
}

void init(const Options& options) {
  auto& h = hub();
  if (options.console) {
    auto console = std::make_shared<ConsoleSink>();
    console->set_formatter(make_formatter());
    h.dist->add_sink(console);
  }
  if (!options.log_file.empty()) {
    std::filesystem::create_directories(options.log_file.parent_path());
    auto file =
        std::make_shared<RotatingFileSink>(options.log_file, options.max_bytes, options.backups);
    file->set_formatter(make_formatter());
    h.dist->add_sink(file);
  }
  // The ring stays the third receiver: remove and re-add it after the others.
  h.dist->remove_sink(h.capture);
  h.dist->add_sink(h.capture);
}

void start_queue(std::function<void()> on_writer_start, std::size_t capacity) {
  auto& h = hub();
  std::unique_lock lock(h.queue_mutex);
  if (h.queue) return;
  auto queue = std::make_unique<Queue>();
  queue->pool = std::make_shared<spdlog::details::thread_pool>(
      capacity, 1, [start = std::move(on_writer_start)] {
        on_writer_thread = true;
        if (start) start();
      });
  queue->end = std::make_shared<QueueEndSink>(h.dist, *queue->pool);
  h.queue = std::move(queue);
}

void flush_queue() {
  auto& h = hub();
  std::unique_lock lock(h.queue_mutex);
  if (!h.queue) return;
  // Ending the pool lets its writer empty the queue, then joins it.
  h.queue->pool.reset();
  h.queue.reset();
  h.dist->flush();
}

DashboardLogHandler& dashboard_ring() {
  // Never destroyed, like the receivers that write into it.
  static auto* ring = new DashboardLogHandler;
  return *ring;
}

int add_listener(std::function<void(const Record&)> listener) {
  return hub().capture->add(std::move(listener));
}

void remove_listener(int id) {
  hub().capture->remove(id);
}

}  // namespace korvane::logging
