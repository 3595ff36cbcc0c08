/*
 * Exercises ConfigStore, which keeps a JSON settings document in a Config folder under a home
 * directory. Loading fills in defaults, migrates older keys and protects plain credentials on
 * disk; updates rewrite the file only when its text changes, and reads of an unchanged file reuse
 * one parsed document. An unusable file makes loads return defaults and updates throw, until
 * save_config replaces it after moving it aside. Per-terminal and per-account settings are reached
 * through SettingsRecord with settings_of and store_settings, and the typed view and
 * update_settings are checked against them.
 */
#include "persistence/config_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/files.hpp"
#include "platform/secrets.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace korvane {
namespace {

using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Member names in document order, so tests can check that merges keep a fixed key order.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

class ConfigStoreTest : public testing::Test {
 protected:
  // prepare runs before every test but does not create the config file, as the first test shows.
  void SetUp() override { store.prepare(); }
  void write_config(const std::string& text) { write_file(store.config_file(), text); }
  Json file_json() { return json_text::parse(read_file(store.config_file())); }

  TempDir home;
  // Declared after home, so the temporary directory exists when the store is built on its path.
  ConfigStore store{home.path()};
};

// A missing file counts as usable, and loading it creates nothing on disk.
TEST_F(ConfigStoreTest, MissingFileGivesDefaultsAndWritesNothing) {
  const Json cfg = store.load_config();
  EXPECT_EQ(cfg, ConfigStore::default_config());
  EXPECT_FALSE(std::filesystem::exists(store.config_file()));
  EXPECT_TRUE(store.usable());
}

TEST_F(ConfigStoreTest, PartialFileIsCompletedAndRewrittenWithNumberKinds) {
  // Missing members are added in default order, with unknown ones such as custom kept at the end.
  // The rewritten file holds the secret only in protected form, writes 1.0 as a float and 9091 as
  // an integer, and ends without a newline.
  write_config(R"({"webhook_secret": "s3cret", "custom": [1]})");
  const Json cfg = store.load_config();
  EXPECT_EQ(keys(cfg), (std::vector<std::string>{"webhook_secret", "tv_session_id", "poll_interval",
                                                 "symbol_map", "nt8_connections", "terminals",
                                                 "accounts", "custom"}));
  EXPECT_EQ(cfg["webhook_secret"], "s3cret");

  const std::string text = read_file(store.config_file());
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << "the secret reached the file in clear";
  EXPECT_NE(text.find("\"poll_interval\": 1.0,\n"), std::string::npos);
  EXPECT_NE(text.find("\"port\": 9091\n"), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  // A terminal's defaults keep their kinds in the written text.
  store.update([](Json& doc) { ConfigStore::settings_of(doc, SettingsRecord::terminal("T1")); });
  const std::string with_terminal = read_file(store.config_file());
  for (const char* member :
       {"\"adaptive_loss_threshold\": 3,", "\"prop_adaptive_throttle_pct\": 80.0,",
        "\"lot_value\": 0.1,", "\"enabled\": true,"}) {
    EXPECT_NE(with_terminal.find(member), std::string::npos) << member;
  }
}

TEST_F(ConfigStoreTest, SymbolMapMergeKeepsDefaultOrder) {
  // Defaults come first in their order, with stored values replacing them; keys found only in the
  // file, like NAS100, follow.
  write_config(R"({"symbol_map": {"NAS100": "USTEC", "BTCUSD": "BTCUSD.x"}})");
  const Json map = store.load_config()["symbol_map"];
  EXPECT_EQ(keys(map), (std::vector<std::string>{"BTCUSD", "ETHUSD", "EURUSD", "GBPUSD", "USDJPY",
                                                 "XAUUSD", "NAS100"}));
  EXPECT_EQ(map["BTCUSD"], "BTCUSD.x");
  EXPECT_EQ(map["NAS100"], "USTEC");
}

TEST_F(ConfigStoreTest, LegacyNt8AddressMigrates) {
  // The old single address becomes one nt8_connections entry, and all three old keys are removed,
  // nt8_enabled included.
  write_config(R"({"nt8_ip": "10.0.0.5", "nt8_port": 9095, "nt8_enabled": true})");
  Json cfg = store.load_config();
  EXPECT_EQ(cfg["nt8_connections"], Json::parse(R"([{"ip": "10.0.0.5", "port": 9095}])"));
  EXPECT_FALSE(cfg.contains("nt8_ip") || cfg.contains("nt8_port") || cfg.contains("nt8_enabled"));

  // An existing nt8_connections wins, and the old key is just dropped.
  write_config(R"({"nt8_ip": "10.0.0.5", "nt8_connections": [{"ip": "127.0.0.1", "port": 9099}]})");
  cfg = store.load_config();
  EXPECT_EQ(cfg["nt8_connections"], Json::parse(R"([{"ip": "127.0.0.1", "port": 9099}])"));
  EXPECT_FALSE(cfg.contains("nt8_ip"));
}

TEST_F(ConfigStoreTest, RecordsAreBackFilledThenMergedInDefaultOrder) {
  // After loading, the record keeps its own members first and then a set of back-filled ones.
  // settings_of rebuilds it in default-record order, with symbol_map_file, which is no default
  // key, moved to the end.
  write_config(R"({"terminals": {"T1": {"enabled": false, "symbol_map_file": "ic.csv"}}})");
  Json cfg = store.load_config();
  EXPECT_EQ(keys(cfg["terminals"]["T1"]),
            (std::vector<std::string>{"enabled", "symbol_map_file", "risk_mode",
                                      "adaptive_base_lot", "adaptive_loss_threshold",
                                      "adaptive_multiplier", "prop_max_total_loss",
                                      "prop_initial_balance", "prop_target_profit"}));

  // settings_of returns typed settings and also merges the record inside cfg, which is why cfg is
  // not const.
  const TerminalSettings settings = ConfigStore::settings_of(cfg, SettingsRecord::terminal("T1"));
  std::vector<std::string> expected = keys(default_settings_record());
  expected.emplace_back("symbol_map_file");
  EXPECT_EQ(keys(cfg["terminals"]["T1"]), expected);
  EXPECT_FALSE(settings.enabled);
  EXPECT_EQ(settings.symbol_map_file, "ic.csv");
  // Settings stored back reach the record the document holds.
  TerminalSettings changed = settings;
  changed.lot_value.value = 2.5;
  // store_settings writes the typed values back into the same record of the document.
  ConfigStore::store_settings(cfg, SettingsRecord::terminal("T1"), changed);
  EXPECT_EQ(cfg["terminals"]["T1"]["lot_value"], 2.5);
}

TEST_F(ConfigStoreTest, EmptyLoginReadsTheDefaultsAndStoresNothing) {
  Json cfg = ConfigStore::default_config();
  cfg.erase("accounts");
  // An empty login has no record: settings_of gives defaults, and store_settings does not even
  // create the accounts section.
  TerminalSettings detached = ConfigStore::settings_of(cfg, SettingsRecord::account(""));
  detached.lot_value.value = 9.0;
  ConfigStore::store_settings(cfg, SettingsRecord::account(""), detached);
  EXPECT_FALSE(cfg.contains("accounts"));

  // A real login gets its own record with default values, lot_value 0.1 among them.
  ConfigStore::settings_of(cfg, SettingsRecord::account("5012345"));
  EXPECT_EQ(keys(cfg["accounts"]), std::vector<std::string>{"5012345"});
  EXPECT_EQ(cfg["accounts"]["5012345"]["lot_value"], 0.1);
}

TEST_F(ConfigStoreTest, SeveralRecordsOfOneSectionEachKeepTheirChanges) {
  // Creating a record moves the others inside the section: nothing may point into it.
  Json cfg = ConfigStore::default_config();
  // All five records are created before any is stored, so each store must find its record after
  // the others were added; A gets lot 1.0 and E gets 5.0.
  std::vector<std::pair<SettingsRecord, TerminalSettings>> used;
  for (const char* id : {"A", "B", "C", "D", "E"}) {
    const auto where = SettingsRecord::terminal(id);
    used.emplace_back(where, ConfigStore::settings_of(cfg, where));
  }
  double lot = 1.0;
  for (auto& [where, settings] : used) {
    settings.lot_value.value = lot++;
    ConfigStore::store_settings(cfg, where, settings);
  }
  EXPECT_EQ(cfg["terminals"]["A"]["lot_value"], 1.0);
  EXPECT_EQ(cfg["terminals"]["E"]["lot_value"], 5.0);
}

TEST_F(ConfigStoreTest, UnchangedFileIsNotRewritten) {
  store.update([](Json& doc) { doc["webhook_secret"] = "abc"; });
  const std::string first = read_file(store.config_file());
  // The modification time is moved back an hour so that any rewrite would show. Loads and an
  // update that changes nothing must leave both the text and that time as they were, the protected
  // secret included.
  const auto stamp = std::filesystem::last_write_time(store.config_file()) - std::chrono::hours(1);
  std::filesystem::last_write_time(store.config_file(), stamp);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(store.load_config()["webhook_secret"], "abc");
  store.update([](Json&) {});
  EXPECT_EQ(read_file(store.config_file()), first) << "sealing again rewrote the credential";
  EXPECT_EQ(std::filesystem::last_write_time(store.config_file()), stamp);
}

// Loads of an unchanged file reuse the last document: a caller's copy, a hand edit of the
// same length and a spell of unusable bytes must all show through.
TEST_F(ConfigStoreTest, RepeatedLoadsFollowTheFile) {
  // load_config hands out a copy, so editing it leaves the store's document alone. read_config
  // hands out a shared document that stays the same object while the file is unchanged.
  write_config(R"({"webhook_secret": "abc", "poll_interval": 1.5})");
  Json copy = store.load_config();
  copy["poll_interval"] = 9.0;
  EXPECT_EQ(store.load_config()["poll_interval"], 1.5);
  const auto shared = store.read_config();
  EXPECT_EQ(store.read_config(), shared) << "an unchanged file was parsed again";
  EXPECT_EQ((*shared)["webhook_secret"], "abc");

  std::string text = read_file(store.config_file());
  // A same-length edit is still noticed. The earlier shared document keeps 1.5, so a new document
  // is built rather than the old one changed.
  text.replace(text.find("1.5"), 3, "2.5");
  write_config(text);
  EXPECT_EQ(store.load_config()["poll_interval"], 2.5);
  EXPECT_EQ((*store.read_config())["poll_interval"], 2.5);
  EXPECT_EQ((*shared)["poll_interval"], 1.5) << "a shared document changed under its reader";

  // While the file is unusable read_config gives the defaults. Restoring the old text makes the
  // store usable again without any save.
  write_config("{not json");
  EXPECT_FALSE(store.usable());
  EXPECT_EQ(*store.read_config(), ConfigStore::default_config());
  write_config(text);
  EXPECT_TRUE(store.usable());
  EXPECT_EQ(store.load_usable_config()["webhook_secret"], "abc");
}

// The file's stamp alone must not hide a change: an edit of the same length right after the
// store's own write (within one tick of the file system's clock) is still seen.
TEST_F(ConfigStoreTest, SameLengthEditRightAfterAnOwnWriteIsSeen) {
  write_config(R"({"poll_interval": 1.5})");
  // update writes 2.5 and the following load takes that text in. The 3.5 edit then comes at once
  // and must still be read.
  store.update([](Json& doc) { doc["poll_interval"] = 2.5; });
  EXPECT_EQ(store.load_config()["poll_interval"], 2.5);
  std::string text = read_file(store.config_file());
  text.replace(text.find("2.5"), 3, "3.5");
  write_config(text);
  EXPECT_EQ(store.load_config()["poll_interval"], 3.5);
  EXPECT_EQ((*store.read_config())["poll_interval"], 3.5);
}

TEST_F(ConfigStoreTest, PlainCredentialIsHandedOutThenProtected) {
  // The plain secret is returned as written and replaced on disk by its protected form. The empty
  // tv_session_id stays empty rather than being protected.
  write_config(R"({"webhook_secret": "plain-one", "tv_session_id": ""})");
  const Json cfg = store.load_config();
  EXPECT_EQ(cfg["webhook_secret"], "plain-one");
  EXPECT_EQ(cfg["tv_session_id"], "");
  const Json stored = file_json();
  EXPECT_TRUE(platform::is_protected_secret(stored["webhook_secret"].get<std::string>()));
  EXPECT_EQ(stored["tv_session_id"], "");
}

TEST_F(ConfigStoreTest, ForeignCredentialLoadsEmptyWithOneWarningAndStaysOnDisk) {
  // foreign begins with the first nine characters of protect_secret's output but is followed by
  // bytes this store did not protect, so it looks protected yet cannot be read back.
  const std::string marker = platform::protect_secret("x")->substr(0, 9);
  const std::string foreign = marker + base64::encode(std::string(64, '\x5a'));
  write_config(R"({"webhook_secret": ")" + foreign + R"("})");
  LogCapture logs;
  // Two loads of the same file give one warning in all, the foreign text never reaches the log,
  // and the file keeps it unchanged.
  EXPECT_EQ(store.load_config()["webhook_secret"], "");
  EXPECT_EQ(store.load_config()["webhook_secret"], "");
  EXPECT_EQ(logs.count(logging::Level::warning), 1);
  EXPECT_EQ(logs.all().find(foreign), std::string::npos);
  EXPECT_EQ(file_json()["webhook_secret"], foreign);
}

TEST_F(ConfigStoreTest, UnusableFilesFailClosed) {
  // Text that is not JSON, a top-level array, a terminals section that is not an object, an
  // account record that is not an object, and a string that is not valid UTF-8.
  const std::string cases[] = {
      "{not json",
      "[1, 2]",
      R"({"terminals": []})",
      R"({"accounts": {"123": 5}})",
      "{\"webhook_secret\": \"\xff\"}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // Earlier cases' set-aside copies are removed, so each case finds exactly one copy of its own.
    for (const auto& entry : std::filesystem::directory_iterator(home.path() / "Config")) {
      std::filesystem::remove(entry.path());
    }
    write_config(text);
    LogCapture logs;
    EXPECT_EQ(store.load_config(), ConfigStore::default_config());
    EXPECT_EQ(store.load_config(), ConfigStore::default_config());
    EXPECT_FALSE(store.usable());
    // update throws ConfigUnusable instead of writing defaults over the file. The two loads above
    // log one error, not one each.
    EXPECT_THROW(store.update([](Json& doc) { doc["poll_interval"] = 5.0; }), ConfigUnusable);
    EXPECT_EQ(read_file(store.config_file()), text) << "the unusable file was touched";
    EXPECT_EQ(logs.count(logging::Level::error), 1) << "one ERROR per state of the file";

    // Only an explicit replacement writes over it, after moving it aside.
    store.save_config(ConfigStore::default_config());
    EXPECT_TRUE(store.usable());
    // The moved file's name starts with config.json.bad-, and it holds the unusable text byte for
    // byte.
    int set_aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home.path() / "Config")) {
      if (entry.path().filename().string().starts_with("config.json.bad-")) {
        ++set_aside;
        EXPECT_EQ(read_file(entry.path()), text);
      }
    }
    EXPECT_EQ(set_aside, 1);
  }
}

TEST_F(ConfigStoreTest, ConcurrentUpdatesAreAllKept) {
  constexpr int kRounds = 40;
  // Two threads each add 1.0 to their own account's daily loss forty times through update. Both
  // totals reaching 40.0 shows that no thread's change was lost to the other's.
  auto add_losses = [this](const std::string& account) {
    for (int i = 0; i < kRounds; ++i) {
      store.update([&](Json& doc) {
        const auto where = SettingsRecord::account(account);
        TerminalSettings settings = ConfigStore::settings_of(doc, where);
        settings.daily_loss_today.value += 1.0;
        ConfigStore::store_settings(doc, where, settings);
      });
    }
  };
  std::thread a(add_losses, "111"), b(add_losses, "222");
  a.join();
  b.join();
  const Json cfg = store.load_config();
  EXPECT_EQ(cfg["accounts"]["111"]["daily_loss_today"], 40.0);
  EXPECT_EQ(cfg["accounts"]["222"]["daily_loss_today"], 40.0);
}

// The typed view reads every record as settings_of reads it, and knows which records
// settings_of would leave as they are.
TEST_F(ConfigStoreTest, ViewReadsTheSettingsAsSettingsOfDoes) {
  // T1 is written by hand with a string multiplier and T2 is created by an update. T3 is absent
  // and the empty account has no record. paused 1 reads as true.
  write_config(R"({"webhook_secret": "s3cret", "paused": 1,
                   "terminals": {"T1": {"multiplier": "2", "enabled": false}},
                   "accounts": {"5012": {"lot_value": 0.3}}})");
  store.update([](Json& doc) { ConfigStore::settings_of(doc, SettingsRecord::terminal("T2")); });
  const auto view = store.view();
  EXPECT_EQ(view->webhook_secret(), "s3cret");
  EXPECT_TRUE(view->paused());
  const Json doc = store.load_config();
  for (const auto& where : {SettingsRecord::terminal("T1"), SettingsRecord::terminal("T2"),
                            SettingsRecord::terminal("T3"), SettingsRecord::account("5012"),
                            SettingsRecord::account("")}) {
    // settings_of runs on a copy. If the copy stays equal to the document, the view must report
    // the record as settled.
    Json merged = doc;
    const TerminalSettings read = ConfigStore::settings_of(merged, where);
    const TerminalSettings& typed = view->settings(where);
    EXPECT_EQ(view->settled(where), merged == doc) << where.key;
    // Each reads back the other's record unchanged.
    Json record = default_settings_record();
    // Without a key the default record stands in its place.
    if (!where.key.empty()) {
      record = merged[where.section == SettingsRecord::Section::accounts ? "accounts" : "terminals"]
                     [where.key];
    }
    // changes is false when the settings equal the record's values, so both readings match the
    // merged record.
    EXPECT_FALSE(typed.changes(record)) << where.key;
    EXPECT_FALSE(read.changes(record)) << where.key;
    EXPECT_EQ(typed.enabled, read.enabled);
    EXPECT_EQ(typed.multiplier.value, read.multiplier.value);
    EXPECT_EQ(typed.lot_value.value, read.lot_value.value);
  }
  EXPECT_FALSE(view->settled(SettingsRecord::terminal("T1")));  // written by hand
  EXPECT_TRUE(view->settled(SettingsRecord::terminal("T2")));   // merged by the update
  EXPECT_FALSE(view->settled(SettingsRecord::terminal("T3")));  // missing
  EXPECT_TRUE(view->settled(SettingsRecord::account("")));      // no record of its own
}

// update_settings writes only what changes: records made or merged, settings changed. A
// change that leaves everything as it is neither writes nor reads the file again.
TEST_F(ConfigStoreTest, UpdateSettingsWritesOnlyWhatChanges) {
  const auto t1 = SettingsRecord::terminal("T1");
  const auto reset = [](TerminalSettings& s) { s.daily_loss_date = "2026-03-02"; };
  // The first call creates T1 in full default-record order and sets its date.
  store.update_settings({t1}, reset);
  EXPECT_EQ(file_json()["terminals"]["T1"]["daily_loss_date"], "2026-03-02");
  EXPECT_EQ(keys(file_json()["terminals"]["T1"]), keys(default_settings_record()));
  const auto before = store.view();

  // Nothing changes: the same view, the file untouched.
  const auto stamp = platform::file_stamp(store.config_file());
  // The pause lets a rewrite show in the file stamp. Repeating T1 and adding the record-less empty
  // account changes nothing, so the stamp and the view object stay the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  store.update_settings({t1, t1, SettingsRecord::account("")}, reset);
  EXPECT_EQ(platform::file_stamp(store.config_file()), stamp);
  EXPECT_EQ(store.view(), before);

  // A loss booked in the file meanwhile survives a change of another member.
  store.update([&](Json& doc) { doc["terminals"]["T1"]["daily_loss_today"] = 12.5; });
  store.update_settings({t1}, [](TerminalSettings& s) { s.daily_loss_date = "2026-03-03"; });
  EXPECT_EQ(file_json()["terminals"]["T1"]["daily_loss_today"], 12.5);
  EXPECT_EQ(file_json()["terminals"]["T1"]["daily_loss_date"], "2026-03-03");
  EXPECT_EQ(store.view()->settings(t1).daily_loss_today.value, 12.5);

  // A record in an older form is merged once.
  store.update([&](Json& doc) { doc["terminals"]["T2"] = Json{{"max_lot", 2.0}}; });
  EXPECT_FALSE(store.view()->settled(SettingsRecord::terminal("T2")));
  store.update_settings({SettingsRecord::terminal("T2")}, [](TerminalSettings&) {});
  EXPECT_TRUE(store.view()->settled(SettingsRecord::terminal("T2")));
  EXPECT_EQ(file_json()["terminals"]["T2"]["max_lot"], 2.0);
}

TEST(ConfigStorePrepare, MovesTheOlderFileIntoConfig) {
  TempDir home;
  // A config.json directly under home is moved by prepare, and its values load from the new place.
  write_file(home / "config.json", R"({"poll_interval": 3.0})");
  ConfigStore store(home.path());
  store.prepare();
  EXPECT_FALSE(std::filesystem::exists(home / "config.json"));
  EXPECT_EQ(store.load_config()["poll_interval"], 3.0);
}

}  // namespace
}  // namespace korvane
