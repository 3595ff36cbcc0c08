/*
 * Tests the launcher's pure helpers and, on Linux, its process handling. The helpers cover
 * matching the app's executable by its whole name on each platform, ordering install folders by
 * version, building a packaged app id from a folder name and its manifest, and accepting a
 * configured path only when it names that executable. The process tests start copies of /bin/sleep
 * and a shell script as real detached processes, then check that stopping spares a look-alike name
 * and that launching keeps the working folder and arguments verbatim.
 */
#include "tradingview/tv_launcher.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace korvane::tradingview {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// On Windows the name must be TradingView.exe in any letter case; on Linux it must be exactly
// "tradingview"; a longer name containing it never matches.
TEST(TvLauncher, NameTestTakesWholeExecutableNamesOnly) {
  struct Case {
    const char* image;
    bool windows;
    bool linux;
  };
  const Case cases[] = {
      {"TradingView.exe", true, false},       {"tradingview.EXE", true, false},
      {"TradingViewNotes.exe", false, false}, {"MyTradingView.exe", false, false},
      {"tradingview", false, true},           {"tradingview-helper", false, false},
  };
  for (const auto& c : cases) {
    // The same table runs on both platforms, and kRunsOnWindows picks which column is expected.
    EXPECT_EQ(is_tradingview_image(c.image), platform::kRunsOnWindows ? c.windows : c.linux)
        << c.image;
  }
}

TEST(TvLauncher, HighestVersionFolderWins) {
  // Version parts compare as numbers, so 1.9.2 is below 1.10.0 because 9 < 10.
  EXPECT_TRUE(version_path_less("TV/app-1.9.2/TradingView.exe", "TV/app-1.10.0/TradingView.exe"));
  EXPECT_FALSE(version_path_less("TV/app-2.0.0/TradingView.exe", "TV/app-1.10.0/TradingView.exe"));
  // Two versions equal up to the shorter one: the shorter is lower.
  EXPECT_TRUE(version_path_less("TV/app-1.9/TradingView.exe", "TV/app-1.9.1/TradingView.exe"));
}

TEST(TvLauncher, PackagedAppIdComesFromTheFolderNameAndManifest) {
  testing_support::TempDir dir;
  const auto package = dir.path() / "TradingView.Desktop_2.9.4.0_x64__n534cwy3pjxzj";
  fs::create_directories(package);
  EXPECT_EQ(packaged_app_id(package), std::nullopt);  // no manifest
  std::ofstream(package / "AppxManifest.xml")
      << R"(<Package><Applications><Application Id="TradingView.Desktop" Executable="x"/>)";
  // The id joins the name before the first underscore, the part after "__" and, after "!", the
  // manifest's Application Id.
  EXPECT_EQ(packaged_app_id(package), "TradingView.Desktop_n534cwy3pjxzj!TradingView.Desktop");
  // A folder whose name lacks that shape gives no id.
  EXPECT_EQ(packaged_app_id(dir.path()), std::nullopt);
}

TEST(TvLauncher, ConfiguredPathCountsOnlyWhenItNamesTheTradingViewExecutable) {
  testing_support::TempDir dir;
  const std::string own_name = platform::kRunsOnWindows ? "TradingView.exe" : "tradingview";
  // Every file exists; only the executable's own name may be taken.
  for (const auto& name : {own_name, std::string("cmd.exe"), std::string("tradingview-evil")}) {
    const auto path = dir.path() / name;
    std::ofstream(path) << "x";
    // Designated initialisers set only the configured path; the other options keep their defaults.
    TvLauncher launcher{{.configured_path = [&] { return platform::path_utf8(path); }}};
    const auto found = launcher.find_tradingview_exe();
    EXPECT_EQ(found == path, name == own_name) << name;
  }
}

// Linux: a copy of `sleep` named like TradingView, and a decoy.
class LauncherProcesses : public ::testing::Test {
 protected:
  // Every test here runs real Linux processes, so on Windows it is skipped.
  void SetUp() override {
    if (platform::kRunsOnWindows) GTEST_SKIP() << "the Wine suite starts the stand-in";
  }
  // copy_file throws if the target exists, so each name is copied once per test.
  fs::path copy_sleep(const std::string& name) {
    auto path = dir.path() / name;
    fs::copy_file("/bin/sleep", path);
    return path;
  }
  testing_support::TempDir dir;
  // Port 1 makes the debug argument checked below predictable; the short waits keep the tests
  // fast.
  TvLauncher launcher{{.cdp_port = 1, .configured_path = {}, .close_wait = 300ms, .settle = 10ms}};
};

TEST_F(LauncherProcesses, ClosesTradingViewPolitelyAndSparesTheDecoy) {
  testing_support::LogCapture log("korvane.tv_launcher");
  ASSERT_TRUE(platform::launch_detached(copy_sleep("tradingview"), {"30"}, dir.path()).started);
  ASSERT_TRUE(
      platform::launch_detached(copy_sleep("tradingviewnotes"), {"30"}, dir.path()).started);
  // The new process may take time to appear in the list, so this polls for up to 100 x 20 ms = 2
  // s.
  for (int i = 0; i < 100 && !launcher.is_tradingview_running(); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(launcher.is_tradingview_running());

  // Only the exact name counts: one process stopped, and the decoy still runs.
  EXPECT_EQ(launcher.kill_tradingview(), 1);
  EXPECT_FALSE(launcher.is_tradingview_running());
  EXPECT_EQ(log.count("⚠️ Forçando kill"), 0);  // SIGTERM was enough
  // The closing message for the process is logged exactly once.
  EXPECT_EQ(log.count("🔄 Encerrando TradingView (PID"), 1);
  const auto walk = platform::list_processes();
  const auto decoy = std::find_if(walk.processes.begin(), walk.processes.end(),
                                  [](const auto& p) { return p.image_name == "tradingviewnotes"; });
  ASSERT_NE(decoy, walk.processes.end());
  // The decoy is killed directly; with no match left, the next call stops none.
  platform::force_kill(decoy->pid);
  EXPECT_EQ(launcher.kill_tradingview(), 0);
}

TEST_F(LauncherProcesses, LaunchesDetachedInItsFolderAndThroughTheShellVerbatim) {
  // A path that a shell would expand or split.
  const auto folder = dir.path() / "a $HOME & %PATH% b";
  fs::create_directories(folder);
  const auto script = folder / "record";
  // The script appends "$PWD|$*" to out.txt beside itself, so each run records its working folder
  // and arguments.
  std::ofstream(script) << "#!/bin/sh\necho \"$PWD|$*\" >> \"$(dirname \"$0\")/out.txt\"\n";
  fs::permissions(script, fs::perms::owner_all);
  ASSERT_TRUE(launcher.launch_tradingview_with_debug(script));
  ASSERT_TRUE(platform::launch_through_shell(script, {"--x=1"}).started);
  std::string text;
  // Both launches are detached, so this waits up to 2 s for both lines to appear.
  for (int i = 0; i < 100; ++i) {
    text = text::read_file_bytes(folder / "out.txt").value_or("");
    if (std::count(text.begin(), text.end(), '\n') >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  // The first run started in the script's own folder, with the debug port as its only argument.
  EXPECT_NE(text.find(folder.string() + "|--remote-debugging-port=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("|--x=1\n"), std::string::npos) << text;

  // A program that does not exist reports started false together with an error text.
  const auto outcome = platform::launch_detached(dir.path() / "missing", {}, dir.path());
  EXPECT_FALSE(outcome.started);
  EXPECT_FALSE(outcome.error.empty());
}

}  // namespace
}  // namespace korvane::tradingview
