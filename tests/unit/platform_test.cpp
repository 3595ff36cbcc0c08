#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "platform/random.hpp"
#include "platform/secrets.hpp"
#include "platform/threads.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using testing_support::read_file;
using testing_support::TempDir;

TEST(Secrets, RoundTripIsRandomisedAndTamperEvident) {
  const std::string secret = "webhook-sëcret-📡";
  const auto a = platform::protect_secret(secret);
  const auto b = platform::protect_secret(secret);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(platform::is_protected_secret(*a));
  EXPECT_EQ(a->find("sëcret"), std::string::npos);
  EXPECT_EQ(platform::unprotect_secret(*a), secret);
  EXPECT_EQ(platform::unprotect_secret(*b), secret);

  std::string tampered = *a;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(platform::unprotect_secret(tampered));
  EXPECT_FALSE(platform::unprotect_secret("plain"));
  EXPECT_FALSE(platform::is_protected_secret("plain"));
}

TEST(Random, TokensAreAlphanumericOfTheLengthAskedAndNeverRepeat) {
  const auto first = platform::random_token(32);
  const auto second = platform::random_token(32);
  EXPECT_EQ(first.size(), 32U);
  EXPECT_NE(first, second);
  EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  })) << first;
  // Every character of the alphabet turns up: no byte value is lost to the mapping.
  std::string many;
  for (int i = 0; i < 64; ++i) many += platform::random_token(64);
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 62U);
  EXPECT_EQ(platform::random_bytes(0), "");
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  const auto path = dir / "open_positions.json";
  platform::write_file_atomic(path, "first, longer text");
  platform::write_file_atomic(path, "second");
  EXPECT_EQ(read_file(path), "second");
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
  EXPECT_THROW(platform::write_file_atomic(dir / "missing" / "x.json", "y"), std::exception);
}

// A reader holding the file for a moment (a virus scanner, the test's own polling) makes a
// Windows rename over it fail: the write waits for it instead of leaving the old text behind.
TEST(Files, AtomicWriteWaitsForAReaderToLetGo) {
  TempDir dir;
  const auto path = dir / "open_positions.json";
  platform::write_file_atomic(path, "old");
  auto reader = std::make_unique<std::ifstream>(path, std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  std::thread letting_go([&reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    reader.reset();
  });
  EXPECT_NO_THROW(platform::write_file_atomic(path, "new"));
  letting_go.join();
  EXPECT_EQ(read_file(path), "new");
}

TEST(Files, OwnerOnlyFileIsMadeOrClosedToOthersAndKeepsItsText) {
  TempDir dir;
  const auto fresh = dir / "trace.jsonl";
  const auto existing = dir / "old.jsonl";
  platform::write_file_atomic(existing, "kept");
  std::filesystem::permissions(existing, std::filesystem::perms::all);
  for (const auto& path : {fresh, existing}) {
    platform::make_owner_only_file(path);
    ASSERT_TRUE(std::filesystem::exists(path));
    if (!platform::kRunsOnWindows) {  // Windows keeps its access list apart from these bits
      EXPECT_EQ(std::filesystem::status(path).permissions(),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
  }
  EXPECT_EQ(read_file(existing), "kept");
  EXPECT_THROW(platform::make_owner_only_file(dir / "missing" / "x"), std::exception);
}

TEST(Paths, ExecutableDirAndEnvironment) {
  EXPECT_TRUE(std::filesystem::exists(platform::executable_path()));
  EXPECT_EQ(platform::executable_dir(), platform::executable_path().parent_path());
  platform::set_environment("KORVANE_TEST_VAR", "valor ç");
  EXPECT_EQ(platform::environment("KORVANE_TEST_VAR"), "valor ç");
  EXPECT_FALSE(platform::environment("KORVANE_TEST_UNSET_VAR"));
}

// Short threads started back to back, as the HTTP service starts one per connection and the NT8
// connector one per order: each runs its work, also when the one before has already returned
// while the next starts.
TEST(DaemonThreads, EachOfManyShortThreadsStartedBackToBackRunsItsWork) {
  constexpr int kThreads = 1000;
  struct Count {
    std::mutex mutex;
    std::condition_variable changed;
    int ran = 0;
  };
  const auto count = std::make_shared<Count>();  // outlives the test if a thread is stuck
  for (int i = 0; i < kThreads; ++i) {
    platform::start_daemon_thread("short", [count] {
      // Thread-local storage, as the request handlers use, of a type without a destructor: the
      // mingw runtime frees a thread_local's destructor record twice at thread exit, which
      // corrupts the heap (seen under Wine with any std::string thread_local).
      thread_local std::array<char, 16> scratch{};
      scratch[0] = 'r';
      std::lock_guard lock(count->mutex);
      ++count->ran;
      count->changed.notify_all();
    });
  }
  std::unique_lock lock(count->mutex);
  count->changed.wait_for(lock, std::chrono::seconds(30), [&] { return count->ran == kThreads; });
  EXPECT_EQ(count->ran, kThreads);
}

// A windowed Korvane.exe: what the starter redirected stays redirected; the rest goes to the
// starter's console, or to one of its own on request.
TEST(Console, RedirectedStreamsAreKeptTheRestGoesToAConsole) {
  using platform::StreamTarget;
  struct Case {
    StreamTarget output, error;
    bool requested;
    platform::ConsolePlan plan;  // open_own, attach_parent, reopen_output, reopen_error
  };
  const Case cases[] = {
      // Started by a shortcut or at log-on: nowhere to write but a console of the starter's.
      {StreamTarget::none, StreamTarget::none, false, {false, true, true, true}},
      // Started by a test or a service with both streams in a file or a pipe: nothing changes.
      {StreamTarget::redirected, StreamTarget::redirected, false, {false, false, false, false}},
      // `Korvane.exe > out.txt` in cmd: the log to the file, errors to the console.
      {StreamTarget::redirected, StreamTarget::console, false, {false, true, false, true}},
      {StreamTarget::console, StreamTarget::none, false, {false, true, true, true}},
      // --console: a console of its own; a redirection still wins for its stream.
      {StreamTarget::none, StreamTarget::none, true, {true, false, true, true}},
      {StreamTarget::redirected, StreamTarget::none, true, {true, false, false, true}},
      {StreamTarget::redirected, StreamTarget::redirected, true, {true, false, false, false}},
  };
  for (const auto& c : cases) {
    const auto plan = platform::plan_console(c.output, c.error, c.requested);
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.output) << static_cast<int>(c.error) << c.requested);
    EXPECT_EQ(plan.open_own, c.plan.open_own);
    EXPECT_EQ(plan.attach_parent, c.plan.attach_parent);
    EXPECT_EQ(plan.reopen_output, c.plan.reopen_output);
    EXPECT_EQ(plan.reopen_error, c.plan.reopen_error);
  }
}

}  // namespace
}  // namespace korvane
