#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "shell/auto_updater.hpp"
#include "shell/update_manifest.hpp"
#include "shell/update_package.hpp"
#include "shell/update_script.hpp"
#include "shell/update_version.hpp"
#include "shell/zip_archive.hpp"
#include "support/ed25519_signer.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace korvane {
namespace {

using testing_support::Ed25519Signer;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::ZipBuilder;

TEST(UpdateVersion, ComparesDecimalNumbersNotDottedVersions) {
  struct Case {
    const char* remote;
    const char* local;
    bool newer;
  };
  const Case cases[] = {
      {"1.2", "1.1", true},   {"2", "1.1", true},      {"99.0", "1.1", true},
      {"1.1", "1.1", false},  {"1.10", "1.1", false},  {"1.1.1", "1.1", false},
      {"1.0", "1.1", false},  {" 1.2 ", "1.1", true},  {"", "1.1", false},
      {"abc", "1.1", false},  {"inf", "1.1", false},   {"nan", "1.1", false},
      {"0x10", "1.1", false}, {"1.2", "1.1.0", false}, {"1e3", "1.1", true},
      {"-5", "1.1", false},   {"1,2", "1.1", false},   {"+2", "1.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::is_newer(c.remote, c.local), c.newer) << c.remote << " vs " << c.local;
  }
}

TEST(UpdateVersion, RecordDefaultsAndNumberVersions) {
  const auto empty = shell::read_version_record("{}");
  EXPECT_EQ(empty.version, "1.0");
  EXPECT_EQ(empty.download_url, "");
  const auto number = shell::read_version_record(R"({"version": 1.2, "download_url": "u"})");
  EXPECT_EQ(number.version, "1.2");
  EXPECT_EQ(number.download_url, "u");
  EXPECT_THROW((void)shell::read_version_record("[1]"), std::runtime_error);
  EXPECT_THROW((void)shell::read_version_record("not json"), std::runtime_error);
}

TEST(UpdateKey, ParsesExactlySixtyFourHexDigits) {
  const std::string hex(64, 'a');
  ASSERT_TRUE(shell::parse_update_public_key(hex));
  EXPECT_EQ((*shell::parse_update_public_key(hex))[0], 0xAA);
  EXPECT_FALSE(shell::parse_update_public_key(""));
  EXPECT_FALSE(shell::parse_update_public_key(hex.substr(1)));
  EXPECT_FALSE(shell::parse_update_public_key(std::string(63, 'a') + "g"));
  // This test binary is built without a key: such a build refuses every update.
  EXPECT_FALSE(shell::built_in_update_public_key());
}

// A signed update of version 2.0 that a test spoils in one way.
struct UpdateFixture {
  Ed25519Signer signer;
  shell::VersionRecord record{.version = "2.0",
                              .download_url = "https://example.invalid/p.zip",
                              .manifest_url = "https://example.invalid/m.json"};
  ZipBuilder zip;
  std::string manifest_version = "2.0";

  UpdateFixture() {
    zip.add("Korvane.exe", "new program", true)
        .add("static/", "")
        .add("static/index.html", "<title>new</title>")
        .add("symbol_maps/default.csv", "tv,mt5\n", true);
  }
  [[nodiscard]] std::string package() const { return zip.bytes(); }
  [[nodiscard]] std::string manifest(const std::string& package) const {
    return signer.manifest_file(manifest_version, package);
  }
};

TEST(UpdatePackage, AVerifiedPackageIsUnpackedIntoTmpUpdate) {
  TempDir install;
  std::filesystem::create_directories(install / "tmp_update" / "stale");
  UpdateFixture update;
  const auto package = update.package();
  shell::stage_update(update.record, update.manifest(package), package, update.signer.public_key(),
                      install.path());
  const auto staged = install / "tmp_update";
  EXPECT_EQ(read_file(staged / "Korvane.exe"), "new program");
  EXPECT_EQ(read_file(staged / "static" / "index.html"), "<title>new</title>");
  EXPECT_EQ(read_file(staged / "symbol_maps" / "default.csv"), "tv,mt5\n");
  EXPECT_FALSE(std::filesystem::exists(staged / "stale"))
      << "leftovers of a failed update stay out";
}

TEST(UpdatePackage, EveryRefusalLeavesNothingUnpacked) {
  using Spoil = std::function<void(UpdateFixture&, std::string & manifest, std::string & package)>;
  struct Case {
    const char* what;
    Spoil spoil;
  };
  const auto with_member = [](const std::string& name) -> Spoil {
    return [name](UpdateFixture& u, std::string& manifest, std::string& package) {
      u.zip.add(name, "x");
      package = u.package();
      manifest = u.manifest(package);
    };
  };
  const Case cases[] = {
      {"signature by another key",
       [](UpdateFixture& u, std::string& manifest, std::string& package) {
         const Ed25519Signer other;
         manifest = other.manifest_file(u.manifest_version, package);
       }},
      {"signed text altered",
       [](UpdateFixture&, std::string& manifest, std::string&) {
         const auto at = manifest.find("2.0");
         manifest.replace(at, 3, "3.0");
       }},
      {"old signed manifest replayed as new",
       [](UpdateFixture& u, std::string& manifest, std::string& package) {
         u.manifest_version = "1.2";
         manifest = u.manifest(package);
       }},
      {"hash mismatch",
       [](UpdateFixture&, std::string&, std::string& package) { package[40] ^= 0x01; }},
      {"size mismatch", [](UpdateFixture&, std::string&, std::string& package) { package += "!"; }},
      {"not a manifest",
       [](UpdateFixture&, std::string& manifest, std::string&) { manifest = "{}"; }},
      {"not a ZIP",
       [](UpdateFixture& u, std::string& manifest, std::string& package) {
         package = "PK but not really";
         manifest = u.manifest(package);
       }},
      {"absolute name", with_member("/etc/passwd")},
      {"backslash absolute name", with_member("\\Windows\\evil.dll")},
      {"drive", with_member("C:/Windows/evil.dll")},
      {"dot-dot", with_member("static/../../evil.dll")},
      {"dot-dot with backslash", with_member(R"(static\..\..\evil.dll)")},
      {"device name", with_member("static/CON.txt")},
      {"device name alone", with_member("nul")},
      {"trailing dot", with_member("Config./config.json")},
      {"duplicate", with_member("Korvane.exe")},
      {"duplicate by case", with_member("STATIC/INDEX.HTML")},
      {"Config/", with_member("Config/config.json")},
      {"Log/", with_member("log/korvane.log")},
      {"logs/", with_member("logs/trades_2025-01-01.jsonl")},
      {"open_positions.json", with_member("open_positions.json")},
      {"the update script", with_member("apply_update.bat")},
      {"file and folder", with_member("Korvane.exe/inner")},
  };
  for (const auto& c : cases) {
    TempDir install;
    UpdateFixture update;
    auto package = update.package();
    auto manifest = update.manifest(package);
    c.spoil(update, manifest, package);
    EXPECT_ANY_THROW(shell::stage_update(update.record, manifest, package,
                                         update.signer.public_key(), install.path()))
        << c.what;
    EXPECT_FALSE(std::filesystem::exists(install / "tmp_update")) << c.what;
  }
}

TEST(UpdatePackage, CountAndSizeAreCapped) {
  TempDir install;
  ZipBuilder zip;
  zip.add("a", std::string(1000, 'a'), true).add("b", "b").add("c", "c");
  const auto package = zip.bytes();
  EXPECT_THROW(shell::extract_update_package(package, install / "t", {.max_members = 2}),
               shell::UpdateRefused);
  EXPECT_THROW(shell::extract_update_package(package, install / "t", {.max_total_size = 1001}),
               shell::UpdateRefused);
  EXPECT_FALSE(std::filesystem::exists(install / "t"));
  shell::extract_update_package(package, install / "t", {.max_members = 3, .max_total_size = 1002});
  EXPECT_EQ(read_file(install / "t" / "a"), std::string(1000, 'a'));
}

TEST(ZipArchive, ACorruptMemberIsCaughtByItsCrc) {
  TempDir install;
  auto package = ZipBuilder().add("ok", "fine").add("bad", "content").bytes();
  package[30 + 2 + 4 + 30 + 3 + 2] ^= 0x20;  // a byte of "content", past the first member
  EXPECT_THROW(shell::extract_update_package(package, install / "t"), shell::ZipError);
  EXPECT_FALSE(std::filesystem::exists(install / "t")) << "no half-filled folder stays";
}

TEST(UpdateScript, ArgumentsSurviveCmdQuoting) {
  struct Case {
    const char* argument;
    const char* quoted;
  };
  const Case cases[] = {
      {"--port", R"("--port")"},
      {"50%", R"("50%%")"},
      {"a & b | c > d ^ e", R"("a & b | c > d ^ e")"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(C:\dir\\)", R"("C:\dir\\\\")"},
      {"", R"("")"},
      {"Relatórios", R"("Relatórios")"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::quote_argument_for_cmd(c.argument), c.quoted);
  EXPECT_THROW((void)shell::quote_argument_for_cmd(R"(say "hi")"), std::invalid_argument);
  EXPECT_THROW((void)shell::quote_argument_for_cmd("two\nlines"), std::invalid_argument);
}

TEST(UpdateScript, WaitsForTheLockCopiesAndRestartsWithTheArguments) {
  const auto script = shell::apply_update_script({.install_dir = R"(C:\Korvane 100%)",
                                                  .working_dir = R"(D:\start)",
                                                  .executable = R"(C:\Korvane 100%\Korvane.exe)",
                                                  .arguments = {"--port", "6000", "a%b"}});
  EXPECT_EQ(script.find('\n'), script.find("\r\n") + 1) << "CR LF line ends";
  EXPECT_EQ(script.rfind("\r\n"), script.size() - 2);
  const auto at = [&](std::string_view line) {
    const auto found = script.find(std::string(line) + "\r\n");
    EXPECT_NE(found, std::string::npos) << line;
    return found;
  };
  const auto enter = at(R"(cd /d "C:\Korvane 100%%")");
  const auto wait = at(R"(if not exist "update.lock" goto korvane_ended)");
  const auto pause = at("ping -n 2 127.0.0.1 > nul");
  const auto limit = at("if %korvane_tries% geq 60 goto korvane_still_running");
  const auto copy = at(R"(xcopy /s /y "tmp_update\*" "." > nul)");
  const auto check = at("if errorlevel 1 goto copy_failed");
  const auto remove = at(R"(rmdir /s /q "tmp_update")");
  const auto back = at(R"(cd /d "D:\start")");
  const auto start = at(R"(start "" "C:\Korvane 100%%\Korvane.exe" "--port" "6000" "a%%b")");
  const auto failed = at(":copy_failed");
  EXPECT_LT(enter, wait);
  EXPECT_LT(wait, limit);
  EXPECT_LT(limit, pause);
  EXPECT_LT(pause, copy);
  EXPECT_LT(copy, check);
  EXPECT_LT(check, remove);
  EXPECT_LT(remove, back);
  EXPECT_LT(back, start);
  EXPECT_LT(start, failed);
  // A failed copy keeps tmp_update, logs and starts the installed version without a retry.
  const auto failure = script.substr(failed);
  EXPECT_NE(failure.find(">> \"update.log\""), std::string::npos);
  EXPECT_EQ(failure.find("rmdir"), std::string::npos);
  EXPECT_NE(failure.find(R"("a%%b" --no-update-check)"), std::string::npos);
  EXPECT_EQ(script.find("timeout"), std::string::npos);
}

}  // namespace
}  // namespace korvane
