/*
 * Tests how a terminal installation folder is matched to its data folder under APPDATA. The tests
 * cover path normalisation, terminal ids, and the choice among data folders by their origin.txt
 * and heartbeat file.
 */
#include "mt5/appdata_resolver.hpp"

#include <gtest/gtest.h>

#include "mt5/mt5_manager.hpp"
#include "platform/paths.hpp"
#include "support/file_age.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace korvane::mt5 {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(NormalizePath, ComparesInstallationsAsWindowsPathsInLowerCase) {
  const struct {
    const char* path;
    const char* normal;
  } cases[] = {
      {"D:/MT5/Broker A/", R"(d:\mt5\broker a)"},
      {R"(d:\mt5\broker a)", R"(d:\mt5\broker a)"},
      {R"(C:\\Program Files\.\MetaTrader 5\..\MT5)", R"(c:\program files\mt5)"},
      {R"(C:\..\x)", R"(c:\x)"},
      {R"(\\Server\Share\Terminal\)", R"(\\server\share\terminal)"},
      {"/tmp/Inst", R"(\tmp\inst)"},
      {"C:\\\xC3\x8DNDICE \xC3\x87", "c:\\\xC3\xADndice \xC3\xA7"},  // ÍNDICE Ç
      {R"(rel\..\..\x)", R"(..\x)"},
  };
  // Slashes become backslashes and case is lowered. The trailing separator, "." and repeated
  // separators go, and ".." climbs but not past a drive. A relative path keeps any ".." it cannot
  // resolve.
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.path), c.normal) << c.path;
}

TEST(TerminalId, SeparatorsBecomeUnderscoresAndColonsGo) {
  const struct {
    const char* install;
    const char* id;
  } cases[] = {{R"(C:\Program Files\MetaTrader 5)", "C_Program Files_MetaTrader 5"},
               {"D:/MT5/Broker A/", "D_MT5_Broker A"},
               {"/tmp/sim/inst", "tmp_sim_inst"},
               {R"(Z:\tmp\a:b\)", "Z_tmp_ab"}};
  // The colon after the drive letter is dropped, each separator becomes _, and separators at
  // either end vanish.
  for (const auto& c : cases) EXPECT_EQ(Mt5Manager::terminal_id(c.install), c.id);
}

// A temporary APPDATA tree: MetaQuotes/Terminal/<id>/origin.txt and MQL5/Files/ea_heartbeat.json.
class ResolverTest : public testing::Test {
 protected:
  enum class Origin { none, utf16, utf8 };

  // Builds one data folder named `id` holding origin.txt in the chosen encoding. When
  // heartbeat_age is zero or more it also writes a heartbeat aged that many seconds, naming
  // heartbeat_path if one is given.
  std::string data_dir(const std::string& id, Origin origin, const std::string& names,
                       const char* heartbeat_path = nullptr, double heartbeat_age = -1) {
    const auto dir = root / id;
    fs::create_directories(dir);
    if (origin == Origin::utf16) {
      // A byte-order mark, then each character followed by a zero byte: UTF-16 little-endian,
      // which this gives only for ASCII names.
      std::string bytes = "\xFF\xFE";
      for (char c : names) bytes += std::string{c, '\0'};
      bytes += std::string(2, '\0');  // a trailing NUL, as some installers leave
      testing_support::write_file(dir / "origin.txt", bytes);
    } else if (origin == Origin::utf8) {
      // The surrounding blanks and the newline make the reader trim the name.
      testing_support::write_file(dir / "origin.txt", "  " + names + "\n");
    }
    if (heartbeat_age >= 0) {
      const auto heartbeat = dir / "MQL5" / "Files" / "ea_heartbeat.json";
      Json doc{{"balance", 1}};
      if (heartbeat_path) doc["terminal_path"] = heartbeat_path;
      testing_support::write_file(heartbeat, doc.dump());
      testing_support::set_age(heartbeat, now, heartbeat_age);
    }
    return platform::path_utf8(dir);
  }

  std::string resolve(const std::string& install, const std::set<std::string>& assigned = {}) {
    return resolve_best_data_dir(install, assigned, root, now);
  }

  TempDir tmp;
  fs::path root = tmp / "MetaQuotes" / "Terminal";
  clock::TimePoint now = clock::system_now();
};

TEST_F(ResolverTest, OriginInEitherEncodingNamesTheInstallation) {
  const auto a = data_dir("AAA", Origin::utf16, "C:\\MT5\\Broker A");
  const auto b = data_dir("BBB", Origin::utf8, "c:/mt5/broker b/");
  data_dir("CCC", Origin::none, "");
  EXPECT_EQ(resolve("C:\\MT5\\Broker A"), a);
  EXPECT_EQ(resolve("C:\\MT5\\Broker B"), b);
  EXPECT_EQ(get_possible_data_dirs("C:\\MT5\\Broker A", root), std::vector<std::string>{a});
}

TEST_F(ResolverTest, HeartbeatNamingAnotherInstallationExcludesTheDirectory) {
  data_dir("AAA", Origin::utf16, "C:\\MT5\\Y", "C:\\MT5\\X", 1);
  EXPECT_TRUE(get_possible_data_dirs("C:\\MT5\\Y", root).empty());
  // With no candidate folder, the installation folder itself is returned.
  EXPECT_EQ(resolve("C:\\MT5\\Y"), "C:\\MT5\\Y") << "portable mode: the installation itself";
  EXPECT_EQ(get_possible_data_dirs("c:/mt5/x", root).size(), 1u);
}

TEST_F(ResolverTest, ChoiceAmongSeveralCandidates) {
  const std::string install = "C:\\MT5\\Shared";
  const auto stale = data_dir("A1", Origin::utf16, install, nullptr, 500);
  const auto fresh = data_dir("A2", Origin::utf8, install, nullptr, 30);
  const auto fresher = data_dir("A3", Origin::utf8, install, nullptr, 5);
  const auto listed = get_possible_data_dirs(install, root);
  ASSERT_EQ(listed.size(), 3u);

  // A1 at 500 s is outside the freshness limit, so A3 at 5 s beats A2 at 30 s.
  EXPECT_EQ(resolve(install), fresher) << "the freshest heartbeat under 120 s";
  EXPECT_EQ(resolve(install, {fresher}), fresh) << "assigned directories are passed over";
  EXPECT_EQ(resolve(install, {fresher, fresh}), stale) << "then the first unassigned one";
  // When every candidate is assigned, the first listed one wins, whatever its age.
  EXPECT_EQ(resolve(install, {stale, fresh, fresher}), listed.front()) << "then the first one";

  // A heartbeat that names the installation wins over everything, assigned or not.
  const auto named = data_dir("A4", Origin::none, "", "c:/MT5/shared/", 900);
  // This heartbeat is 900 s old, far past the freshness limit, and its folder has no origin.txt,
  // yet its naming of the installation decides.
  EXPECT_EQ(resolve(install, {named}), named);
}

TEST_F(ResolverTest, SingleCandidateIsChosenEvenWhenAssigned) {
  const auto only = data_dir("A1", Origin::utf16, "C:\\MT5\\One");
  // A single candidate needs no choosing, so being assigned elsewhere does not pass it over.
  EXPECT_EQ(resolve("C:\\MT5\\One", {only}), only);
}

TEST_F(ResolverTest, NoRootMeansNoCandidates) {
  EXPECT_TRUE(get_possible_data_dirs("C:\\MT5", tmp / "missing").empty());
}

}  // namespace
}  // namespace korvane::mt5
