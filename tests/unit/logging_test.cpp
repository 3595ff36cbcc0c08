#include "util/logging.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/rotating_file.hpp"

namespace korvane {
namespace {

using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;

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
  const char* levels[] = {"DEBUG: d", "INFO: ", "WARNING: ç 95000.0", "ERROR: e", "CRITICAL: c"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NE(records[i].line.find(levels[i]), std::string::npos);
}

TEST(Logging, RingKeepsTheLast500AndBroadcastsEach) {
  std::vector<Json> broadcast;
  logging::dashboard_ring().set_broadcast([&](const Json& entry) { broadcast.push_back(entry); });
  logging::Logger log("korvane.test");
  for (int i = 0; i < 600; ++i) log.info("ring line %d", i);
  logging::Logger("korvane.access").info("GET / 200");  // access lines stay out
  logging::dashboard_ring().set_broadcast(nullptr);

  const Json ring = logging::dashboard_ring().snapshot();
  ASSERT_EQ(ring.size(), 500u);
  EXPECT_TRUE(ring.front()["msg"].get<std::string>().ends_with("ring line 100"));
  EXPECT_TRUE(ring.back()["msg"].get<std::string>().ends_with("ring line 599"));
  std::vector<std::string> members;
  for (const auto& [key, value] : ring.back().items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"ts", "level", "msg"}));
  EXPECT_EQ(ring.back()["level"], "INFO");
  ASSERT_EQ(broadcast.size(), 600u);
  EXPECT_EQ(broadcast.back(), ring.back());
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
    file.write("c");  // would make it reach 100
    EXPECT_EQ(read_file(backup(1)), std::string(50, 'a') + std::string(49, 'b'));
    EXPECT_EQ(read_file(path), "c");
    for (char c : {'d', 'e', 'f'}) file.write(std::string(99, c));
  }
  EXPECT_EQ(read_file(path), std::string(99, 'f'));
  EXPECT_EQ(read_file(backup(1)), std::string(99, 'e'));
  EXPECT_EQ(read_file(backup(3)), "c");
  EXPECT_FALSE(std::filesystem::exists(backup(4)));

  // A new run appends to the same file and keeps counting its size.
  RotatingFile again(path, 100, 3);
  again.write("g");
  EXPECT_EQ(read_file(backup(1)), std::string(99, 'f'));
  EXPECT_EQ(read_file(path), "g");
}

}  // namespace
}  // namespace korvane
