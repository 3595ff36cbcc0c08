#include "util/logging.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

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

// For a sink handed text that is formatted already: the payload as it is, line ends included.
class Preformatted final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  }
  std::unique_ptr<formatter> clone() const override { return std::make_unique<Preformatted>(); }
};

// The console is a courtesy: a process without a usable console (started by a script or a
// scheduler, or whose console went away) still writes the file and the ring. spdlog's console
// writer throws when the write fails, which would skip the receivers after it.
class ConsoleSink final : public spdlog::sinks::stdout_sink_mt {
 public:
  ConsoleSink() { set_formatter(std::make_unique<Preformatted>()); }
  void log(const spdlog::details::log_msg& msg) override {
    try {
      spdlog::sinks::stdout_sink_mt::log(msg);
    } catch (const spdlog::spdlog_ex&) {  // NOLINT(bugprone-empty-catch): dropped on purpose
    }
  }
};

// One line as it waits in the queue.
struct Item {
  const std::string* logger;  // interned: lives as long as the process
  Level level;
  std::chrono::system_clock::time_point time;
  std::string message;
  bool in_ring = false;  // the logging thread put it into the dashboard ring already
};

// The receivers of every line: the console, the rotating file, the dashboard ring (minus the
// access lines) and the listeners. Each line is formatted once and that text is handed to
// all of them; a batch of lines reaches the console in one write.
class Receivers {
 public:
  void attach(std::shared_ptr<ConsoleSink> console, std::unique_ptr<RotatingFile> file) {
    std::lock_guard lock(mutex_);
    if (console) console_ = std::move(console);
    if (file) file_ = std::move(file);
  }

  // Hands each line to every receiver, in order, then flushes them.
  void deliver(const Item* items, std::size_t count) {
    std::lock_guard lock(mutex_);
    batch_.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const Item& item = items[i];
      const spdlog::details::log_msg msg(
          item.time, spdlog::source_loc{},
          spdlog::string_view_t(item.logger->data(), item.logger->size()), to_spdlog(item.level),
          spdlog::string_view_t(item.message.data(), item.message.size()));
      buffer_.clear();
      formatter_->format(msg, buffer_);
      const std::string_view formatted(buffer_.data(), buffer_.size());
      if (console_) batch_.append(formatted);
      if (file_) file_->write(formatted);
      std::string_view line = formatted;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      Record record{*item.logger, item.level, std::string(line), item.time};
      if (!item.in_ring && record.logger != kAccessLoggerName) dashboard_ring().capture(record);
      for (const auto& [id, listener] : listeners_) listener(record);
    }
    if (console_ && !batch_.empty()) {
      console_->log(spdlog::details::log_msg(spdlog::string_view_t(), spdlog::level::info,
                                             spdlog::string_view_t(batch_.data(), batch_.size())));
    }
    if (file_) file_->flush();
  }

  int add(std::function<void(const Record&)> listener) {
    std::lock_guard lock(mutex_);
    listeners_[next_id_] = std::move(listener);
    return next_id_++;
  }
  void remove(int id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
  }

 private:
  std::mutex mutex_;  // one batch at a time; guards everything below
  std::unique_ptr<spdlog::formatter> formatter_ = make_formatter();
  spdlog::memory_buf_t buffer_;
  std::string batch_;
  std::shared_ptr<ConsoleSink> console_;
  std::unique_ptr<RotatingFile> file_;
  std::map<int, std::function<void(const Record&)>> listeners_;
  int next_id_ = 1;
};

// True on the writer thread: a line logged there (by a receiver) is written at once, since
// the writer cannot wait for its own queue.
thread_local bool on_writer_thread = false;

// How long the writer lets a burst gather after its first line woke it: the lines of one
// webhook then cost one wake-up and one console write, not one each (woken for every line, the
// writer took turns with the logging thread some thirty times a webhook). Short enough that a
// line is in the file before a client has read the answer and asked again.
constexpr auto kGather = std::chrono::milliseconds(1);

// Lines on their way from the threads that log to the one writer thread. A full queue makes
// the logger wait, never drops a line. Destroying it writes every queued line first.
class Queue {
 public:
  Queue(Receivers& receivers, std::size_t capacity, std::function<void()> on_writer_start)
      : receivers_(receivers), capacity_(std::max<std::size_t>(capacity, 1)) {
    thread_ = std::thread([this, start = std::move(on_writer_start)] {
      on_writer_thread = true;
      if (start) start();
      run();
    });
  }
  ~Queue() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void push(Item item) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    // Only a writer asleep on an empty queue needs waking; a busy one takes this line with
    // its next batch (the lines that came while it wrote, all at once).
    const bool wake = writer_waiting_;
    writer_waiting_ = false;
    lock.unlock();
    if (wake) ready_.notify_one();
  }

 private:
  void run() {
    std::vector<Item> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (items_.empty()) {
        if (stopping_) return;
        writer_waiting_ = true;
        ready_.wait(lock, [&] { return !items_.empty() || stopping_; });
        writer_waiting_ = false;
        if (items_.empty()) continue;
        if (!stopping_) {
          ready_.wait_for(lock, kGather, [&] { return stopping_ || items_.size() >= capacity_; });
        }
      }
      batch.swap(items_);
      lock.unlock();
      space_.notify_all();
      receivers_.deliver(batch.data(), batch.size());
      batch.clear();
      lock.lock();
    }
  }

  Receivers& receivers_;
  const std::size_t capacity_;
  std::mutex mutex_;               // guards the members below
  std::condition_variable ready_;  // lines came, or the queue stops
  std::condition_variable space_;  // the writer took the lines
  std::vector<Item> items_;
  bool writer_waiting_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the members above exist
};

// The record the dashboard ring keeps for `item`, formatted on the logging thread.
Record ring_record(const Item& item) {
  // Never destroyed, like the ring: a line logged while the process ends still finds them. The
  // formatter and its buffer serve one line at a time.
  static auto* mutex = new std::mutex;
  static auto* formatter = make_formatter().release();
  static auto* buffer = new spdlog::memory_buf_t;
  std::lock_guard lock(*mutex);
  buffer->clear();
  formatter->format(
      spdlog::details::log_msg(item.time, spdlog::source_loc{},
                               spdlog::string_view_t(item.logger->data(), item.logger->size()),
                               to_spdlog(item.level),
                               spdlog::string_view_t(item.message.data(), item.message.size())),
      *buffer);
  std::string_view line(buffer->data(), buffer->size());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return {*item.logger, item.level, std::string(line), item.time};
}

struct Hub {
  Receivers receivers;
  // Held shared while a line is queued, exclusively while the queue starts or stops.
  std::shared_mutex queue_mutex;
  std::unique_ptr<Queue> queue;
  std::mutex names_mutex;
  std::set<std::string, std::less<>> names;  // every logger's name, interned
};

// Never destroyed: daemon threads may still log while the process ends.
Hub& hub() {
  static auto* instance = new Hub;
  return *instance;
}

const std::string* interned(const std::string& name) {
  auto& h = hub();
  std::lock_guard lock(h.names_mutex);
  return &*h.names.insert(name).first;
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

Logger::Logger(std::string name) : name_(std::move(name)), interned_(interned(name_)) {}

void Logger::write(Level level, std::string_view message) const {
  write(level, std::string(message));
}

void Logger::write(Level level, std::string&& message) const {
  auto& h = hub();
  Item item{interned_, level, std::chrono::system_clock::now(), std::move(message)};
  if (!on_writer_thread) {
    std::shared_lock lock(h.queue_mutex);
    if (h.queue) {
      // The ring is filled in the call, so a page that asks right after it sees the line; the
      // console and the file follow from the writer thread.
      if (*interned_ != kAccessLoggerName) {
        dashboard_ring().capture(ring_record(item));
        item.in_ring = true;
      }
      h.queue->push(std::move(item));
      return;
    }
  }
  h.receivers.deliver(&item, 1);
}

struct DashboardLogHandler::State {
  struct Entry {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string msg;
  };
  std::mutex mutex;
  std::deque<Entry> entries;
  Broadcast broadcast;
  std::function<bool()> wanted;
};

namespace {

Json entry_json(const DashboardLogHandler::State::Entry& entry) {
  return {{"ts", clock::iso_local(entry.time)},
          {"level", std::string(level_name(entry.level))},
          {"msg", entry.msg}};
}

}  // namespace

DashboardLogHandler::DashboardLogHandler() : state_(std::make_shared<State>()) {}

void DashboardLogHandler::set_broadcast(Broadcast broadcast, std::function<bool()> wanted) {
  std::lock_guard lock(state_->mutex);
  state_->broadcast = std::move(broadcast);
  state_->wanted = std::move(wanted);
}

Json DashboardLogHandler::snapshot() const {
  std::lock_guard lock(state_->mutex);
  Json list = Json::array();
  for (const auto& entry : state_->entries) list.push_back(entry_json(entry));
  return list;
}

void DashboardLogHandler::capture(const Record& record) {
  // The ring's lock is held while broadcasting: the log handler's lock comes before the
  // stream's subscriber lock, never the other way round.
  std::lock_guard lock(state_->mutex);
  if (state_->entries.size() == kCapacity) state_->entries.pop_front();
  state_->entries.push_back({record.time, record.level, record.line});
  if (state_->broadcast && (!state_->wanted || state_->wanted())) {
    state_->broadcast(entry_json(state_->entries.back()));
  }
}

void init(const Options& options) {
  std::shared_ptr<ConsoleSink> console;
  if (options.console) console = std::make_shared<ConsoleSink>();
  std::unique_ptr<RotatingFile> file;
  if (!options.log_file.empty()) {
    std::filesystem::create_directories(options.log_file.parent_path());
    file = std::make_unique<RotatingFile>(options.log_file, options.max_bytes, options.backups);
  }
  hub().receivers.attach(std::move(console), std::move(file));
}

void start_queue(std::function<void()> on_writer_start, std::size_t capacity) {
  auto& h = hub();
  std::unique_lock lock(h.queue_mutex);
  if (h.queue) return;
  h.queue = std::make_unique<Queue>(h.receivers, capacity, std::move(on_writer_start));
}

void flush_queue() {
  auto& h = hub();
  std::unique_lock lock(h.queue_mutex);
  if (!h.queue) return;
  // Ending the queue lets its writer deliver every queued line (and flush), then joins it.
  h.queue.reset();
}

DashboardLogHandler& dashboard_ring() {
  // Never destroyed, like the receivers that write into it.
  static auto* ring = new DashboardLogHandler;
  return *ring;
}

int add_listener(std::function<void(const Record&)> listener) {
  return hub().receivers.add(std::move(listener));
}

void remove_listener(int id) {
  hub().receivers.remove(id);
}

}  // namespace korvane::logging
