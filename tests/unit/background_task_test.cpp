/*
 * Tests platform::BackgroundTask in its two modes. start_periodic repeats a pass at an interval
 * and reports thrown errors to a callback. start runs a job that receives the task itself and can
 * block in wait_for until it is stopped. The checks cover stop, wake, the destructor and
 * restarting after either a stop or a job that returned, and they poll through `eventually` rather
 * than measuring time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/background_task.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using platform::BackgroundTask;

// Waits (briefly polling) until `done` holds; tests never assert a time.
template <class Condition>
bool eventually(Condition done) {
  // Gives up after about five seconds (1000 × 5 ms); the final call returns the actual state
  // rather than the loop's last result.
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(BackgroundTask, PeriodicPassesRunUntilStopAndErrorsDoNotEndTheLoop) {
  std::atomic<int> passes = 0;
  std::atomic<int> errors = 0;
  BackgroundTask task;
  task.start_periodic(
      "test-periodic", 1ms,
      [&] {
        // Passes 2, 4 and 6 throw, so once six passes have run the error callback should have seen
        // at least three failures, and the loop keeps going regardless.
        if (++passes % 2 == 0) throw std::runtime_error("every other pass fails");
      },
      [&](const std::string& what) {
        EXPECT_EQ(what, "every other pass fails");
        ++errors;
      });
  EXPECT_TRUE(eventually([&] { return passes >= 6; }));
  task.stop();
  EXPECT_FALSE(task.running());
  const int after_stop = passes;
  // Twenty periods of 1 ms: any pass after stop would show up as a changed count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(passes, after_stop);
  EXPECT_GE(errors, 3);
}

TEST(BackgroundTask, StopEndsALongWaitAndWakeRunsThePassAtOnce) {
  std::atomic<int> passes = 0;
  {
    BackgroundTask task;
    // With an hour-long period, the first pass happens at start and a second can only come from
    // wake.
    task.start_periodic("test-long", 1h, [&] { ++passes; });
    EXPECT_TRUE(eventually([&] { return passes == 1; }));
    task.wake();
    EXPECT_TRUE(eventually([&] { return passes == 2; }));
    EXPECT_TRUE(task.running());
  }  // the destructor stops and joins although the period is an hour
  // The destructor cut the hour's wait short, so no third pass ran.
  EXPECT_EQ(passes, 2);
}

TEST(BackgroundTask, BlockingJobSeesStopAndCanBeStartedAgain) {
  BackgroundTask task;
  std::atomic<int> rounds = 0;
  auto job = [&](BackgroundTask& self) {
    ++rounds;
    // The job loops until wait_for returns false, which is how it notices stop.
    while (self.wait_for(1h)) {
    }
  };
  task.start("test-blocking", job);
  // The first thread is still running, so rounds must reach only one.
  task.start("test-blocking", job);  // already running: no second thread
  EXPECT_TRUE(eventually([&] { return rounds == 1; }));
  task.stop();
  // A repeated stop is harmless, and the stop request is still reported afterwards.
  task.stop();
  EXPECT_TRUE(task.stop_requested());
  task.start("test-blocking", job);
  EXPECT_TRUE(eventually([&] { return rounds == 2; }));
  EXPECT_TRUE(task.running());
}

TEST(BackgroundTask, AJobThatReturnedRunsAgainOnTheNextStart) {
  BackgroundTask task;
  std::atomic<int> rounds = 0;
  auto job = [&](BackgroundTask&) { ++rounds; };
  EXPECT_TRUE(task.start("test-once", job));
  // The job has already returned, so running() is false, yet start still reports success and runs
  // it once more.
  EXPECT_TRUE(eventually([&] { return rounds == 1 && !task.running(); }));
  EXPECT_TRUE(task.start("test-once", job));
  EXPECT_TRUE(eventually([&] { return rounds == 2; }));
}

}  // namespace
}  // namespace korvane
