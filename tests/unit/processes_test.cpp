#include "platform/processes.hpp"

#include <gtest/gtest.h>

#include "platform/paths.hpp"

namespace korvane::platform {
namespace {

TEST(Processes, WalkListsThisProcessWithItsImageAndPath) {
  const auto walk = list_processes();
  EXPECT_GE(walk.examined, walk.processes.size());
  const auto self =
      std::find_if(walk.processes.begin(), walk.processes.end(),
                   [](const ProcessEntry& p) { return p.pid == current_process_id(); });
  ASSERT_NE(self, walk.processes.end());
  EXPECT_EQ(self->image_name, path_utf8(executable_path().filename()));
  ASSERT_TRUE(self->executable_path);
  EXPECT_EQ(utf8_path(*self->executable_path), executable_path());
}

// Windows answers through WMI (Wine has it too); elsewhere the query does not exist.
TEST(Processes, ManagementQueryFindsThisProcessByImageName) {
  const auto rows =
      query_process_paths({"%korvane_unit_test%", "%no-such-image%"}, std::chrono::seconds(10));
  if (!rows) GTEST_SKIP() << "no management query on this system";
  const auto self = std::find_if(rows->begin(), rows->end(), [](const ProcessPath& p) {
    return p.pid == current_process_id();
  });
  ASSERT_NE(self, rows->end());
  // Wine 8 leaves ExecutablePath empty (Windows fills it); the scan then drops the row.
  if (!self->executable_path.empty()) {
    EXPECT_EQ(utf8_path(self->executable_path), executable_path());
  }
}

}  // namespace
}  // namespace korvane::platform
