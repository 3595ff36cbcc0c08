/*
 * Tests the logger's line format and levels, the dashboard ring and its broadcast, the optional
 * queued writer, and the size-rotated log file. Captured records come from `LogCapture` and
 * listeners registered in `logging`. Between `start_queue` and `flush_queue`, lines are delivered
 * by one writer thread, and after `flush_queue` the caller's thread delivers them again.
 * `RotatingFile` moves the current file aside before a write that would bring it to the size
 * limit, and keeps a fixed number of numbered backups.
 */
#include "util/logging.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/rotating_file.hpp"

namespace korvane {
namespace {

using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;

// A line is a timestamp with comma-separated milliseconds, the logger name in brackets, the level
// and the formatted message. The `%s` case shows that a double argument is written as 95000.0.
TEST(Logging, LineFormatAndLevels) {
  LogCapture logs;
  logging::Logger log("korvane.test");
  log.debug("d");
  log.info("Dashboard: http://127.0.0.1:%d", 5555);
  log.warning("ç %s", 95000.0);
  log.error("e");
  log.critical("c");

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 5u);
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[korvane\.test\] INFO: )"
                        R"(Dashboard: http://127\.0\.0\.1:5555)");
  EXPECT_TRUE(std::regex_match(records[1].line, line)) << records[1].line;
  // The DEBUG record is captured too, so all five levels reach the capture in call order.
  const char* levels[] = {"DEBUG: d", "INFO: ", "WARNING: ç 95000.0", "ERROR: e", "CRITICAL: c"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NE(records[i].line.find(levels[i]), std::string::npos);
}

TEST(Logging, RingKeepsTheLast500AndBroadcastsEach) {
  std::vector<Json> broadcast;
  logging::dashboard_ring().set_broadcast([&](const Json& entry) { broadcast.push_back(entry); });
  logging::Logger log("korvane.test");
  for (int i = 0; i < 600; ++i) log.info("ring line %d", i);
  // Lines from "korvane.access" enter neither the ring nor the broadcast, which is why the
  // broadcast count below is exactly 600.
  logging::Logger("korvane.access").info("GET / 200");  // access lines stay out
  // The broadcast is cleared before `broadcast` goes out of scope, because the callback holds a
  // reference to it.
  logging::dashboard_ring().set_broadcast(nullptr);

  const Json ring = logging::dashboard_ring().snapshot();
  ASSERT_EQ(ring.size(), 500u);
  EXPECT_TRUE(ring.front()["msg"].get<std::string>().ends_with("ring line 100"));
  EXPECT_TRUE(ring.back()["msg"].get<std::string>().ends_with("ring line 599"));
  std::vector<std::string> members;
  for (const auto& [key, value] : ring.back().items()) members.push_back(key);
  // Each entry has exactly these members, in this order.
  EXPECT_EQ(members, (std::vector<std::string>{"ts", "level", "msg"}));
  EXPECT_EQ(ring.back()["level"], "INFO");
  ASSERT_EQ(broadcast.size(), 600u);
  EXPECT_EQ(broadcast.back(), ring.back());
}

// The queue: lines leave through the writer thread in the order each thread logged them,
// none is lost though the queue is far smaller than the burst, and after flush_queue every
// line is delivered and later ones are written by the caller again.
TEST(Logging, QueuedLinesAllArriveInOrderThroughOneWriter) {
  LogCapture logs("korvane.queue");
  std::mutex seen_mutex;
  std::set<std::thread::id> delivering;
  // Records which threads deliver lines, to show that the writer thread alone delivers them while
  // the queue runs.
  const int listener = logging::add_listener([&](const logging::Record&) {
    std::lock_guard lock(seen_mutex);
    delivering.insert(std::this_thread::get_id());
  });
  std::atomic<bool> writer_named{false};
  // The capacity of 16 is far below the 2000 lines logged, so producers must wait for room rather
  // than lose lines.
  logging::start_queue([&] { writer_named = true; }, 16);

  constexpr int kThreads = 4, kLines = 500;
  {
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const logging::Logger log("korvane.queue");
        for (int i = 0; i < kLines; ++i) log.info("thread %d line %d", t, i);
      });
    }
  }
  logging::flush_queue();
  EXPECT_TRUE(writer_named);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(line.message.c_str(), "thread %d line %d", &t, &i), 2) << line.message;
    // `next` keeps the expected line number for each thread, so any reordering within a thread
    // fails here.
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "out of order in thread " << t;
  }
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(delivering.size(), 1u) << "lines were delivered by more than the writer";
    EXPECT_EQ(delivering.count(std::this_thread::get_id()), 0u);
  }

  // After the flush, a line is delivered on the thread that logs it.
  logging::Logger("korvane.queue").error("after the queue");
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(delivering.count(std::this_thread::get_id()), 1u) << "not written by the caller";
  }
  logging::remove_listener(listener);
  logging::flush_queue();  // a second call does nothing
}

TEST(RotatingFile, MovesAsideBeforeTheLineThatWouldReachTheLimit) {
  TempDir dir;
  const auto path = dir / "korvane.log";
  auto backup = [&](int n) { return dir / ("korvane.log." + std::to_string(n)); };
  {
    RotatingFile file(path, 100, 3);
    file.write(std::string(50, 'a'));
    file.write(std::string(49, 'b'));  // 99 bytes: still below the limit
    EXPECT_FALSE(std::filesystem::exists(backup(1)));
    // 99 + 1 would reach the limit of 100, so the file is moved aside first and "c" starts a new
    // file.
    file.write("c");  // would make it reach 100
    file.flush();
    EXPECT_EQ(read_file(backup(1)), std::string(50, 'a') + std::string(49, 'b'));
    EXPECT_EQ(read_file(path), "c");
    // Each 99-byte write rotates again. After the three writes the backups are "e", "d" and "c",
    // and the 50 + 49 byte file is dropped because only 3 backups are kept.
    for (char c : {'d', 'e', 'f'}) file.write(std::string(99, c));
  }
  EXPECT_EQ(read_file(path), std::string(99, 'f'));
  EXPECT_EQ(read_file(backup(1)), std::string(99, 'e'));
  EXPECT_EQ(read_file(backup(3)), "c");
  EXPECT_FALSE(std::filesystem::exists(backup(4)));

  // A new run appends to the same file and keeps counting its size.
  RotatingFile again(path, 100, 3);
  again.write("g");
  again.flush();
  EXPECT_EQ(read_file(backup(1)), std::string(99, 'f'));
  EXPECT_EQ(read_file(path), "g");
}

}  // namespace
}  // namespace korvane
