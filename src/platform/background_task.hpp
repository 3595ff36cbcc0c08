#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace korvane::platform {

// One named background thread: a periodic job or a blocking loop. Stopping is prompt (the
// thread's waits end at once) and the destructor stops and joins, so an object that owns a
// task can be destroyed safely and tests can start and stop it.
class BackgroundTask {
 public:
  BackgroundTask() = default;
  ~BackgroundTask() { stop(); }
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  // Runs `job` on a thread named `name` until stop() is asked; the job waits through
  // wait_for() so that stop ends its waits. Does nothing while the task already runs; once
  // its job has returned, runs it anew. True when this call started it.
  bool start(std::string name, std::function<void(BackgroundTask&)> job);

  // Runs `pass` at once, then `period` after the end of each pass (or sooner on wake()).
  // A pass that throws is reported through `on_error` and the loop goes on.
  bool start_periodic(std::string name, std::chrono::milliseconds period,
                      std::function<void()> pass,
                      std::function<void(const std::string&)> on_error = {});

  // Asks the thread to end, wakes it and waits for it. Safe to call more than once, and from
  // the task's own thread (it then only asks).
  void stop();

  // Cuts the current wait short (a periodic task runs its next pass at once).
  void wake();

  bool running() const;
  bool stop_requested() const;

  // Waits up to `timeout`, or until stop() or wake(); false once a stop is asked.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool woken_ = false;
  bool finished_ = false;  // the job has returned; the thread is ending
  std::stop_source stop_;  // the running thread's, kept after a stop moves the thread out
  std::jthread thread_;
};

}  // namespace korvane::platform
