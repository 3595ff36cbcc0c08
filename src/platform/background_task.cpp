/*
 * Runs one named thread whose job waits only through wait_for, so that wake and stop can end its
 * waits. mutex_ guards the woken_ flag, the finished_ flag and the thread's stop_source. start
 * launches the job, and wake sets woken_ and notifies. stop asks through stop_ and joins outside
 * the lock. start_periodic wraps a pass in a loop that goes on after failures.
 */
#include "platform/background_task.hpp"

#include <exception>

#include "platform/threads.hpp"

namespace korvane::platform {

bool BackgroundTask::start(std::string name, std::function<void(BackgroundTask&)> job) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) {
    // The job is still running, so the start is refused.
    if (!finished_) return false;
    // Joining under the lock cannot block for long, because the thread already took and released
    // the lock to set finished_.
    thread_.join();  // its job has returned: the thread is ending, and a new run may begin
  }
  woken_ = false;
  finished_ = false;
  thread_ = std::jthread([this, name = std::move(name), job = std::move(job)] {
    set_current_thread_name(name);
    job(*this);
    std::lock_guard done(mutex_);
    finished_ = true;
  });
  // Kept apart from thread_, so stop and wait_for still reach the token after stop moves the
  // thread out.
  stop_ = thread_.get_stop_source();
  return true;
}

bool BackgroundTask::start_periodic(std::string name, std::chrono::milliseconds period,
                                    std::function<void()> pass,
                                    std::function<void(const std::string&)> on_error) {
  return start(std::move(name), [period, pass = std::move(pass),
                                 on_error = std::move(on_error)](BackgroundTask& task) {
    do {
      try {
        pass();
      } catch (const std::exception& e) {
        // Exceptions are caught so that a failing pass does not end the loop.
        if (on_error) on_error(e.what());
      } catch (...) {
        if (on_error) on_error("unknown failure");
      }
    } while (task.wait_for(period));
  });
}

void BackgroundTask::stop() {
  std::jthread finished;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    stop_.request_stop();
    changed_.notify_all();
    // Called from the task's own thread: it cannot join itself, so it only asks.
    if (thread_.get_id() == std::this_thread::get_id()) return;
    finished = std::move(thread_);
  }
  // Joined outside mutex_, because the ending thread locks mutex_ to set finished_.
  finished.join();
}

void BackgroundTask::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  changed_.notify_all();
}

bool BackgroundTask::running() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable() && !finished_ && !stop_.stop_requested();
}

bool BackgroundTask::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stop_.stop_requested();
}

bool BackgroundTask::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto token = stop_.get_token();
  // Returns on a stop, a wake or the timeout. woken_ is then reset so that one wake ends one wait,
  // and the next wait does not return at once.
  changed_.wait_for(lock, token, timeout, [&] { return woken_; });
  woken_ = false;
  return !token.stop_requested();
}

}  // namespace korvane::platform
