/*
 * Tests the XDG log-on entry against a fresh temporary config directory. SetUp points
 * XDG_CONFIG_HOME at that directory, TearDown puts back the value it replaced, and a test is
 * skipped when the platform's autostart location is not under that directory. The first test
 * writes entries for awkward program paths and reads each one back through autostart_program, then
 * checks how the desktop file escapes them. The second drives shell::AutostartSwitch, where set
 * writes the entry and follow decides from the existing entry and the update flag whether the
 * entry is kept, replaced or left absent.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/autostart.hpp"
#include "platform/paths.hpp"
#include "shell/autostart_switch.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using testing_support::read_file;
using testing_support::TempDir;

// The entry is a file under $XDG_CONFIG_HOME here; on Windows it is the user's registry, which
// the Wine tests check through `reg query` in a prefix of their own.
class XdgAutostart : public testing::Test {
 protected:
  void SetUp() override {
    // The prior value is kept so TearDown can put it back; every test then writes under its own
    // TempDir.
    previous_ = platform::environment("XDG_CONFIG_HOME");
    platform::set_environment("XDG_CONFIG_HOME", platform::path_utf8(config_.path()));
    // Where the entry is not a file inside the redirected config directory, there is nothing these
    // tests can read or check, so they skip.
    if (!platform::autostart_location().starts_with(platform::path_utf8(config_.path()))) {
      GTEST_SKIP() << "the log-on entry is not a file here";
    }
  }
  void TearDown() override { platform::set_environment("XDG_CONFIG_HOME", previous_.value_or("")); }

  std::filesystem::path make_program(const std::string& name) {
    auto path = config_ / name;
    // The temporary stream writes and closes within this statement, so the program file exists
    // before follow looks at it.
    std::ofstream(path) << "#!/bin/sh\n";
    return path;
  }

  TempDir config_;
  std::optional<std::string> previous_;
};

TEST_F(XdgAutostart, ProgramPathsWithShellAndFieldCodeCharactersComeBackAsWritten) {
  // The config directory is new and empty, so no entry exists yet.
  EXPECT_EQ(platform::autostart_program(), std::nullopt);
  // The names add a space and non-ASCII characters, then quotes, a dollar sign, backticks, a
  // percent sign and a backslash, which have meaning to the shell and to desktop-entry field
  // codes.
  for (const std::string name :
       {"korvane", "Instalação do Korvane/korvane", R"(a "b" $HOME `x` 100% c\d)"}) {
    const auto program = config_.path() / platform::utf8_path(name);
    // Each call overwrites the same entry, so only the last name is left in the file read below.
    platform::enable_autostart(program);
    EXPECT_EQ(platform::autostart_program(), program) << name;
  }
  const auto text = read_file(config_ / "autostart" / "korvane.desktop");
  EXPECT_NE(text.find(R"(Exec=")"), std::string::npos);
  EXPECT_NE(text.find("100%%"), std::string::npos);  // '%' alone would be a field code
  platform::disable_autostart();
  EXPECT_EQ(platform::autostart_program(), std::nullopt);
  // Removing an entry that is already gone is expected not to throw.
  EXPECT_NO_THROW(platform::disable_autostart());
}

TEST_F(XdgAutostart, TheSwitchWritesThisProgramAndTheEntryFollowsOnlyWhenItShould) {
  const auto korvane = make_program("korvane");
  const auto other = make_program("other-korvane");
  shell::AutostartSwitch autostart(korvane);
  EXPECT_FALSE(autostart.state().enabled);
  autostart.set(true);
  EXPECT_TRUE(autostart.state().enabled);
  EXPECT_TRUE(autostart.state().this_program);
  EXPECT_EQ(autostart.state().program, platform::path_utf8(korvane));

  // `entry` is written before follow (none means the switch is turned off first), `updated` is
  // passed to follow, and `after` is the program the entry must then name.
  struct Case {
    const char* what;
    std::optional<std::filesystem::path> entry;  // before follow; none: no entry
    bool updated;
    std::optional<std::filesystem::path> after;
  };
  // The cases run in order against the same switch and entry file. With no entry, nothing is
  // created even after an update. Another copy that exists keeps the entry when there was no
  // update. A path under "moved" that does not exist is replaced by this program. An update takes
  // the entry over from the other copy.
  const Case cases[] = {
      {"no entry stays none", std::nullopt, true, std::nullopt},
      {"another copy that exists stays", other, false, other},
      {"a program that is gone is replaced", config_ / "moved" / "korvane", false, korvane},
      {"an installed update takes the entry", other, true, korvane},
  };
  for (const auto& c : cases) {
    if (c.entry) {
      platform::enable_autostart(*c.entry);
    } else {
      autostart.set(false);
    }
    autostart.follow(c.updated);
    EXPECT_EQ(platform::autostart_program(), c.after) << c.what;
  }
}

}  // namespace
}  // namespace korvane
