/*
 * Tests the update path from the published version record to the script that installs it. The
 * tests cover version comparison, the signing key, the manifest's signature and times, unpacking a
 * verified package into tmp_update, the release check, and the cmd script that backs up, copies,
 * starts and rolls back. Packages are ZIPs built in memory and signed by a test signer, and each
 * refusal is checked to leave no folder behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "shell/auto_updater.hpp"
#include "shell/release_check.hpp"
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
  // Versions compare as decimal numbers, not part by part. "1.10" equals 1.1, "1e3" is 1000 and so
  // newer, and blanks are trimmed. Text that is no finite number, such as "1.1.1", "0x10" or
  // "nan", is never newer, and a local "1.1.0" makes nothing newer.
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
  // An empty record falls back to version 1.0 and no download address, and a version given as a
  // number is read as its text.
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
  // 64 hex digits make 32 bytes, and "aa" gives the first of them.
  EXPECT_EQ((*shell::parse_update_public_key(hex))[0], 0xAA);
  EXPECT_FALSE(shell::parse_update_public_key(""));
  EXPECT_FALSE(shell::parse_update_public_key(hex.substr(1)));
  EXPECT_FALSE(shell::parse_update_public_key(std::string(63, 'a') + "g"));
  // This test binary is built without a key: such a build refuses every update.
  EXPECT_FALSE(shell::built_in_update_public_key());
}

// When the fixture's manifests are signed (the signer's default).
constexpr std::int64_t kSignedAt = 1'700'000'000;
// One day in seconds, for the validity spans below.
constexpr std::int64_t kDay = std::int64_t{24} * 3600;

// A signed update of version 2.0 that a test spoils in one way.
struct UpdateFixture {
  Ed25519Signer signer;
  // The record names 2.0, as the manifest does, so only what a case spoils can disagree.
  shell::VersionRecord record{.version = "2.0",
                              .download_url = "https://example.invalid/p.zip",
                              .manifest_url = "https://example.invalid/m.json"};
  ZipBuilder zip;
  // Kept apart from the record so that a case can sign a manifest for a different version than the
  // record announces.
  std::string manifest_version = "2.0";

  UpdateFixture() {
    // A program, a folder entry and two files in subfolders, which the staging test reads back.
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
  // A leftover folder in tmp_update from an earlier attempt must be gone after staging.
  std::filesystem::create_directories(install / "tmp_update" / "stale");
  UpdateFixture update;
  const auto package = update.package();
  shell::stage_update(update.record, update.manifest(package), package, update.signer.public_key(),
                      install.path(), kSignedAt + 1);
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
  // Adds a member and signs the new package, so the signature, hash and size all pass and only the
  // member's name can cause the refusal.
  const auto with_member = [](const std::string& name) -> Spoil {
    return [name](UpdateFixture& u, std::string& manifest, std::string& package) {
      u.zip.add(name, "x");
      package = u.package();
      manifest = u.manifest(package);
    };
  };
  // The cases spoil the signature, the signed text, the version, the package's hash (a byte
  // flipped at the same size) and its size, or its form. Others add member names that point
  // outside tmp_update, use device names, repeat a name in any case, touch the installation's own
  // files and markers, cannot be carried by the script, or need one path to be both a file and a
  // folder.
  const Case cases[] = {
      {"signature by another key",
       [](UpdateFixture& u, std::string& manifest, std::string& package) {
         const Ed25519Signer other;
         manifest = other.manifest_file(u.manifest_version, package);
       }},
      {"signed text altered",
       [](UpdateFixture&, std::string& manifest, std::string&) {
         // Changing the version inside the signed text breaks the signature.
         const auto at = manifest.find("2.0");
         manifest.replace(at, 3, "3.0");
       }},
      {"old signed manifest replayed as new",
       [](UpdateFixture& u, std::string& manifest, std::string& package) {
         // A properly signed manifest for 1.2 cannot pass for the 2.0 that the record names.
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
         // The manifest is signed over the broken bytes, so the refusal can only come from reading
         // the ZIP itself.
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
      {"the backup", with_member("update_backup/Korvane.exe")},
      {"the pending marker", with_member("update.pending")},
      {"the waiting version", with_member("update.ready")},
      {"the failed version", with_member("update.failed")},
      {"the list of new files", with_member("update.added")},
      {"a name the script could not carry", with_member("static/a&b.txt")},
      {"a non-ASCII name", with_member("static/relatório.txt")},
      {"file and folder", with_member("Korvane.exe/inner")},
  };
  for (const auto& c : cases) {
    TempDir install;
    UpdateFixture update;
    auto package = update.package();
    auto manifest = update.manifest(package);
    // Each case starts from a fresh folder and a fresh fixture, so no spoiling carries over to the
    // next.
    c.spoil(update, manifest, package);
    EXPECT_ANY_THROW(shell::stage_update(update.record, manifest, package,
                                         update.signer.public_key(), install.path(), kSignedAt + 1))
        << c.what;
    // Nothing of tmp_update may exist after any refusal, not even an empty folder.
    EXPECT_FALSE(std::filesystem::exists(install / "tmp_update")) << c.what;
  }
}

TEST(UpdatePackage, CountAndSizeAreCapped) {
  TempDir install;
  ZipBuilder zip;
  // Three members of 1000, 1 and 1 bytes, 1002 bytes in all.
  zip.add("a", std::string(1000, 'a'), true).add("b", "b").add("c", "c");
  const auto package = zip.bytes();
  // Allowing two members for three, or 1001 bytes for 1002, refuses the package.
  EXPECT_THROW(shell::extract_update_package(package, install / "t", {.max_members = 2}),
               shell::UpdateRefused);
  EXPECT_THROW(shell::extract_update_package(package, install / "t", {.max_total_size = 1001}),
               shell::UpdateRefused);
  EXPECT_FALSE(std::filesystem::exists(install / "t"));
  // Limits equal to the package's own count and size are accepted, so both caps are inclusive.
  shell::extract_update_package(package, install / "t", {.max_members = 3, .max_total_size = 1002});
  EXPECT_EQ(read_file(install / "t" / "a"), std::string(1000, 'a'));
}

TEST(ZipArchive, ACorruptMemberIsCaughtByItsCrc) {
  TempDir install;
  // The byte flipped next is found by walking the layout: the first member's 30-byte local header,
  // its 2-byte name and 4 bytes of data, then the second member's header and 3-byte name, and 2
  // bytes into its data.
  auto package = ZipBuilder().add("ok", "fine").add("bad", "content").bytes();
  package[30 + 2 + 4 + 30 + 3 + 2] ^= 0x20;  // a byte of "content", past the first member
  EXPECT_THROW(shell::extract_update_package(package, install / "t"), shell::ZipError);
  EXPECT_FALSE(std::filesystem::exists(install / "t")) << "no half-filled folder stays";
}

TEST(UpdateManifest, SigningTimeAndExpiry) {
  struct Case {
    const char* what;
    std::int64_t valid_seconds;
    std::int64_t now;
    const char* refusal;  // nullptr: accepted; "expired": ManifestExpired
  };
  // A manifest is valid from its signing up to signing plus its span, the end excluded. A span
  // above 30 days, or one not above zero, is refused as bad rather than as expired.
  const Case cases[] = {
      {"fresh", 7 * kDay, kSignedAt + kDay, nullptr},
      {"30 days exactly, last second", 30 * kDay, kSignedAt + 30 * kDay - 1, nullptr},
      {"passed", 7 * kDay, kSignedAt + 7 * kDay, "expired"},
      {"longer than 30 days", 30 * kDay + 1, kSignedAt + kDay, "refused"},
      {"expires before it was signed", -1, kSignedAt, "refused"},
      {"expires when signed", 0, kSignedAt, "refused"},
  };
  const Ed25519Signer signer;
  for (const auto& c : cases) {
    const auto manifest = shell::verify_manifest(
        signer.manifest_file("2.0", "package", kSignedAt, c.valid_seconds), signer.public_key());
    if (!c.refusal) {
      EXPECT_NO_THROW(shell::check_manifest_times(manifest, c.now)) << c.what;
    } else if (std::string(c.refusal) == "expired") {
      EXPECT_THROW(shell::check_manifest_times(manifest, c.now), shell::ManifestExpired) << c.what;
    } else {
      // An expiry is caught first and counts as a failure; any other UpdateRefused is the outcome
      // these cases want.
      try {
        shell::check_manifest_times(manifest, c.now);
        ADD_FAILURE() << c.what;
      } catch (const shell::ManifestExpired&) {
        ADD_FAILURE() << c.what << ": not an expiry";
      } catch (const shell::UpdateRefused&) {
      }
    }
  }
  // The times are part of what is signed: a manifest without them is refused.
  EXPECT_THROW((void)shell::verify_manifest(
                   signer.signed_manifest(R"({"version":"2.0","sha256":")" +
                                          shell::sha256_hex("p") + R"(","size":1})"),
                   signer.public_key()),
               shell::UpdateRefused);
}

TEST(UpdateManifest, MinimumVersionTellsAnOlderRunningVersionToUpdate) {
  const Ed25519Signer signer;
  const auto manifest = shell::verify_manifest(
      signer.manifest_file("2.0", "p", kSignedAt, kDay, {{"minimum_version", "1.5"}}),
      signer.public_key());
  // The minimum is compared as a version number: 1.4 is below 1.5, while 1.5 itself and 1.6 are
  // not.
  EXPECT_EQ(manifest.minimum_version, "1.5");
  EXPECT_TRUE(shell::below_minimum_version(manifest, "1.4"));
  EXPECT_FALSE(shell::below_minimum_version(manifest, "1.5"));
  EXPECT_FALSE(shell::below_minimum_version(manifest, "1.6"));
  // A manifest without a minimum puts no running version below it.
  EXPECT_FALSE(shell::below_minimum_version(
      shell::verify_manifest(signer.manifest_file("2.0", "p"), signer.public_key()), "0.1"));
  // A minimum given as a number instead of text is refused at verification.
  EXPECT_THROW((void)shell::verify_manifest(
                   signer.manifest_file("2.0", "p", kSignedAt, kDay, {{"minimum_version", 1.5}}),
                   signer.public_key()),
               shell::UpdateRefused);
}

// `make release` asks the program it built: would its update check install what was published?
TEST(ReleaseCheck, TheProgramAcceptsItsOwnReleaseAndSaysWhyNotOtherwise) {
  // The published record for version 2.0, the version the program reports itself as.
  const std::string record =
      R"({"version": "2.0", "download_url": "https://example.invalid/p.zip",
          "manifest_url": "https://example.invalid/m.json"})";
  struct Case {
    const char* what;
    std::function<void(UpdateFixture&, shell::ReleaseFiles&)> spoil;
    const char* refusal;  // a part of the answer; "" accepted
  };
  // Each refusal answer must contain its fragment: the version announced, the plain http address,
  // the word for the signature, the refused member, or the missing program.
  const Case cases[] = {
      {"the release as made", [](UpdateFixture&, shell::ReleaseFiles&) {}, ""},
      {"another version than the program's",
       [](UpdateFixture& u, shell::ReleaseFiles& f) {
         u.manifest_version = "2.1";
         f.record = R"({"version": "2.1", "download_url": "https://x.invalid/p.zip",
                        "manifest_url": "https://x.invalid/m.json"})";
         f.manifest = u.manifest(f.package);
       },
       "announces 2.1"},
      {"a plain http address",
       [](UpdateFixture&, shell::ReleaseFiles& f) {
         f.record = R"({"version": "2.0", "download_url": "http://example.invalid/p.zip",
                        "manifest_url": "https://example.invalid/m.json"})";
       },
       "http://example.invalid/p.zip"},
      {"signed by another key",
       [](UpdateFixture&, shell::ReleaseFiles& f) {
         f.manifest = Ed25519Signer().manifest_file("2.0", f.package);
       },
       "assinatura"},
      {"a member the client refuses",
       [](UpdateFixture& u, shell::ReleaseFiles& f) {
         u.zip.add("update.added", "x");
         f.package = u.package();
         f.manifest = u.manifest(f.package);
       },
       "update.added"},
      {"no program in it",
       [](UpdateFixture& u, shell::ReleaseFiles& f) {
         u.zip = ZipBuilder();
         u.zip.add("static/index.html", "x");
         f.package = u.package();
         f.manifest = u.manifest(f.package);
       },
       "no Korvane.exe"},
  };
  for (const auto& c : cases) {
    TempDir scratch;
    UpdateFixture update;
    shell::ReleaseFiles files{.record = record, .manifest = {}, .package = update.package()};
    files.manifest = update.manifest(files.package);
    c.spoil(update, files);
    // The check runs one second after signing and unpacks into scratch/check, which must be gone
    // afterwards whether the check accepts or refuses.
    const auto refusal = shell::release_refusal(files, "2.0", update.signer.public_key(),
                                                kSignedAt + 1, scratch / "check");
    if (std::string_view(c.refusal).empty()) {
      EXPECT_EQ(refusal, "") << c.what;
    } else {
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.what << ": " << refusal;
    }
    EXPECT_FALSE(std::filesystem::exists(scratch / "check")) << c.what;
  }
  UpdateFixture update;
  const auto package = update.package();
  // Without a public key even an otherwise sound release is refused.
  EXPECT_NE(shell::release_refusal({record, update.manifest(package), package}, "2.0", std::nullopt,
                                   kSignedAt + 1, "unused"),
            "")
      << "a build without a key refuses every update";
}

TEST(UpdateScript, ArgumentsSurviveCmdQuoting) {
  struct Case {
    const char* argument;
    const char* quoted;
  };
  // The arguments reach the script in %KORVANE_ARGS%: expanded once, never again, so '%' stays.
  const Case cases[] = {
      {"--port", R"("--port")"},
      {"50%", R"("50%")"},
      {"%PATH%", R"("%PATH%")"},
      {"a & b | c > d ^ e !x!", R"("a & b | c > d ^ e !x!")"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(C:\dir\\)", R"("C:\dir\\\\")"},
      {"", R"("")"},
      {R"(C:\Users\João\Área de Trabalho)", R"("C:\Users\João\Área de Trabalho")"},
  };
  // Each argument is wrapped in double quotes with its text unchanged, except that backslashes
  // before the closing quote are doubled, so "C:\dir\\" ends in four. A quote or a newline inside
  // cannot be carried and throws invalid_argument.
  for (const auto& c : cases) EXPECT_EQ(shell::quote_argument(c.argument), c.quoted);
  EXPECT_THROW((void)shell::quote_argument(R"(say "hi")"), std::invalid_argument);
  EXPECT_THROW((void)shell::quote_argument("two\nlines"), std::invalid_argument);
}

// The script's text, with the lines it must hold in their order.
class UpdateScriptText {
 public:
  explicit UpdateScriptText(const shell::UpdateScriptFiles& files)
      : text_(shell::apply_update_script(files)) {}
  [[nodiscard]] const std::string& text() const { return text_; }
  // Finds a whole line, bounded by CR LF on both sides, searching from `from` on. A missing line
  // fails the test here and returns npos.
  [[nodiscard]] std::size_t at(std::string_view line, std::size_t from = 0) const {
    const auto found = text_.find("\r\n" + std::string(line) + "\r\n", from);
    EXPECT_NE(found, std::string::npos) << line;
    return found;
  }
  [[nodiscard]] bool has(std::string_view fragment) const {
    return text_.find(fragment) != std::string::npos;
  }

 private:
  std::string text_;
};

TEST(UpdateScript, TheTextIsAsciiAndTakesEveryPlaceFromTheEnvironment) {
  const UpdateScriptText script({.members = {"Korvane.exe", "static/app.js", "static/novo.txt"},
                                 .new_members = {"static/novo.txt"}});
  const auto& text = script.text();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Every byte must be printable ASCII, or CR or LF.
    ASSERT_TRUE(byte < 0x80 && (byte >= 0x20 || c == '\r' || c == '\n')) << int{byte};
  }
  // The first LF must belong to a CR LF pair, and the text must end in one.
  EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1) << "CR LF line ends";
  EXPECT_EQ(text.rfind("\r\n"), text.size() - 2);
  // No folder, program or argument is written into the text; '!' is never used (cmd /v:off).
  EXPECT_FALSE(script.has(":\\"));
  EXPECT_FALSE(script.has("!"));
  EXPECT_TRUE(script.has(R"(cd /d "%KORVANE_DIR%")"));
  EXPECT_TRUE(script.has(R"(start "" "%KORVANE_EXE%" %KORVANE_ARGS%)"));
  EXPECT_TRUE(script.has(R"(start "" "%KORVANE_PREVIOUS%" %KORVANE_ARGS% --no-update-check)"));
}

TEST(UpdateScript, BacksUpCopiesMarksStartsAndWaitsForTheConfirmation) {
  const UpdateScriptText script({.members = {"Korvane.exe", "static/app.js", "static/novo.txt"},
                                 .new_members = {"static/novo.txt"}});
  const auto wait_lock = script.at(R"(if not exist "update.lock" goto korvane_ended)");
  const auto ended = script.at(":korvane_ended");
  const auto rollback_only = script.at(R"(if "%KORVANE_ACTION%"=="rollback" goto roll_back)");
  const auto backup_folder =
      script.at(R"(if not exist "update_backup\static" mkdir "update_backup\static")");
  const auto backup = script.at(
      R"(if exist "static\app.js" move /y "static\app.js" "update_backup\static\app.js" > nul)");
  const auto copy = script.at(R"(copy /y "tmp_update\static\novo.txt" "static\novo.txt" > nul)");
  const auto marker = script.at(R"(> "update.pending" echo starting)");
  const auto confirm_on = script.at(R"(set "KORVANE_UPDATE_CONFIRM=1")");
  const auto start = script.at(R"(start "" "%KORVANE_EXE%" %KORVANE_ARGS%)");
  const auto wait_marker = script.at(R"(if not exist "update.pending" goto confirmed)");
  const auto late = script.at("if %korvane_tries% geq %korvane_wait% goto not_confirmed");
  const auto confirmed = script.at(":confirmed");
  // The chain fixes the order of the steps. The script waits for the program to end, takes the
  // rollback-only branch, creates the backup folders, moves each old file aside and copies the new
  // one. It then writes the pending marker, turns confirmation on, starts the new program, and
  // waits for the marker to go or for the time to run out.
  EXPECT_LT(wait_lock, ended);
  EXPECT_LT(ended, rollback_only);
  EXPECT_LT(rollback_only, backup_folder);
  EXPECT_LT(backup_folder, backup);
  EXPECT_LT(backup, copy);
  EXPECT_LT(copy, marker);
  EXPECT_LT(marker, confirm_on);
  EXPECT_LT(confirm_on, start);
  EXPECT_LT(start, wait_marker);
  EXPECT_LT(wait_marker, late);
  EXPECT_LT(late, confirmed);
  // A new file has nothing to back up; every move and copy is checked.
  EXPECT_FALSE(script.has(R"(move /y "static\novo.txt")"));
  // The line after the move checks it.
  EXPECT_EQ(script.text().find("\r\n", backup + 2),
            script.at("if errorlevel 1 goto copy_failed", backup));
  // Only the confirmed install removes tmp_update and the backup.
  EXPECT_LT(script.at(R"(rmdir /s /q "update_backup")", confirmed), script.at(":copy_failed"));
}

TEST(UpdateScript, EveryFailureRollsBackAndStartsThePreviousVersion) {
  const UpdateScriptText script(
      {.members = {"Korvane.exe", "static/novo.txt"}, .new_members = {"static/novo.txt"}});
  // The three ways in: Korvane did not end, the copy failed, the new version never served.
  const auto still_running = script.at(":korvane_still_running");
  const auto old_pid = script.at(R"(set "korvane_kill_pid=%KORVANE_OLD_PID%")", still_running);
  const auto not_confirmed = script.at(":not_confirmed");
  const auto new_pid = script.at(R"(set /p korvane_kill_pid=< "update.pending")", not_confirmed);
  const auto roll_back = script.at(":roll_back");
  // Both of these ways set the process to kill before reaching roll_back. It is the old id when
  // the program did not end, and the new one read from update.pending when the new version never
  // confirmed.
  EXPECT_LT(old_pid, roll_back);
  EXPECT_LT(new_pid, roll_back);
  EXPECT_LT(script.at(":copy_failed"), roll_back);
  const auto kill =
      script.at("if defined korvane_kill_pid taskkill /f /pid %korvane_kill_pid% > nul 2> nul");
  const auto restore = script.at(
      R"(if exist "update_backup\Korvane.exe" move /y "update_backup\Korvane.exe" "Korvane.exe" > nul 2> nul)");
  const auto remove_new =
      script.at(R"(if exist "static\novo.txt" del /f /q "static\novo.txt" > nul 2> nul)");
  const auto remember =
      script.at(R"(if exist "update.ready" move /y "update.ready" "update.failed" > nul)");
  const auto restart =
      script.at(R"(start "" "%KORVANE_PREVIOUS%" %KORVANE_ARGS% --no-update-check)");
  // The rollback runs in this order: kill the process, restore each backed-up file, delete the
  // added ones, rename the waiting version's marker to failed, and start the previous program
  // without an update check.
  EXPECT_LT(roll_back, kill);
  EXPECT_LT(kill, restore);
  EXPECT_LT(restore, remove_new);
  EXPECT_LT(remove_new, remember);
  EXPECT_LT(remember, restart);
  EXPECT_TRUE(script.has(R"(>> "update.log" echo %DATE% %TIME% rolled back)"));
  EXPECT_TRUE(script.has(R"(>> "update.log" echo %DATE% %TIME% installed)"));
  EXPECT_FALSE(script.has(R"(del /f /q "Korvane.exe")"))
      << "a replaced file is restored, never deleted";
}

TEST(UpdateScript, EachWaitIsSixtySecondsUnlessATestShortensIt) {
  const UpdateScriptText script({.members = {"Korvane.exe"}, .new_members = {}});
  // 60 is the default, a test variable may replace it, and any value below 1 returns to 60 before
  // the first wait.
  const auto wait = script.at("set /a korvane_wait=60");
  const auto shortened =
      script.at("if defined KORVANE_TEST_UPDATE_WAIT set /a korvane_wait=KORVANE_TEST_UPDATE_WAIT");
  // A value that is no positive number leaves the 60 s.
  const auto floor = script.at("if %korvane_wait% lss 1 set /a korvane_wait=60");
  EXPECT_LT(wait, shortened);
  EXPECT_LT(shortened, floor);
  EXPECT_LT(floor, script.at(":wait_for_korvane"));
  EXPECT_FALSE(script.has("geq 60 goto")) << "every wait counts to %korvane_wait%";
  // The list of new files goes with the backup: after the install, or after a restore that
  // worked (a backup kept for the next start keeps it too).
  const auto confirmed = script.at(":confirmed");
  const auto restored = script.at(":restored");
  // update.added is deleted after the confirmed install, and after a restore that reached
  // :restored, before the previous version starts.
  EXPECT_LT(confirmed, script.at(R"(del "update.added" > nul 2> nul)", confirmed));
  EXPECT_LT(script.at(R"(del "update.added" > nul 2> nul)", restored),
            script.at(":start_previous"));
  EXPECT_FALSE(script.has(R"(del "update.added" > nul 2> nul)"
                          "\r\n"
                          R"(del "update.pending")"));
}

// What an install or a rollback restores and what it deletes, after each point an install can
// be interrupted at: a file of the installation is always restored, a file the package added is
// always deleted.
TEST(UpdateScript, ARollbackRestoresTheInstallationsFilesAndDeletesOnlyTheNewOnes) {
  struct Case {
    const char* moment;
    std::vector<std::string> staged, backed_up;
    std::set<std::string> installed, added;
    std::vector<std::string> new_members;
  };
  // Besides the program, the package holds one file the installation already has, app.js, and one
  // it adds, novo.txt.
  const std::vector<std::string> package = {"Korvane.exe", "static/app.js", "static/novo.txt"};
  // Each case is one moment, described by what tmp_update still holds, what the backup holds,
  // which members exist in the installation, and what update.added lists.
  const Case cases[] = {
      {"install: nothing moved yet",
       package,
       {},
       {"Korvane.exe", "static/app.js"},
       {},
       {"static/novo.txt"}},
      {"moved, nothing copied",
       package,
       {"Korvane.exe", "static/app.js"},
       {},
       {"static/novo.txt"},
       {"static/novo.txt"}},
      {"half the moves done",
       package,
       {"Korvane.exe"},
       {"static/app.js"},
       {"static/novo.txt"},
       {"static/novo.txt"}},
      {"half the copies done",
       package,
       {"Korvane.exe", "static/app.js"},
       {"Korvane.exe", "static/novo.txt"},
       {"static/novo.txt"},
       {"static/novo.txt"}},
      {"every copy done",
       package,
       {"Korvane.exe", "static/app.js"},
       {"Korvane.exe", "static/app.js", "static/novo.txt"},
       {"static/novo.txt"},
       {"static/novo.txt"}},
      // tmp_update gone already: the backup alone says what to restore.
      {"staging removed", {}, {"Korvane.exe"}, {"Korvane.exe"}, {}, {}},
  };
  for (const auto& c : cases) {
    // The cases expect a member to be new when update.added lists it, or when it is neither
    // installed nor backed up. So novo.txt stays new even after it has been copied in, and with
    // staging gone and nothing added, nothing is new.
    const auto files = shell::update_script_files(
        c.staged, c.backed_up,
        [&c](const std::string& member) { return c.installed.contains(member); }, c.added);
    EXPECT_EQ(files.new_members, c.new_members) << c.moment;
    std::set<std::string> expected(c.staged.begin(), c.staged.end());
    expected.insert(c.backed_up.begin(), c.backed_up.end());
    // The script handles every member that is still staged or backed up, the union of both lists.
    EXPECT_EQ(std::set<std::string>(files.members.begin(), files.members.end()), expected)
        << c.moment;
  }
}

TEST(UpdateScript, NamesTheScriptCannotCarryAreRefused) {
  // '&', '%' and '!' are special to cmd, and a non-ASCII name would break the ASCII-only text. An
  // absolute name cannot be written as a path relative to the installation, and a quote would end
  // the quoted path.
  for (const char* name : {"a&b.txt", "50%.txt", "x!.txt", "relatório.txt", "/abs", "a\"b"}) {
    EXPECT_THROW((void)shell::apply_update_script({.members = {name}, .new_members = {}}),
                 std::invalid_argument)
        << name;
  }
}

}  // namespace
}  // namespace korvane
