/*
 * Tests the dashboard's HTTP handlers and two parsers they rely on: strict JSON input parsing,
 * whose errors give only a position, and multipart form parsing. A fixture wires a real config
 * store in a temporary home to fake terminals, sizing, records and prices. Each test then calls a
 * handler directly with an http::Request, checks its status and JSON body, and reads the stored
 * config back through the store. Capture and poller fakes let tv_status and save_session be driven
 * without a live session.
 */
#include "shell/dashboard_api.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "model/app_settings.hpp"
#include "shell/multipart.hpp"
#include "support/fake_signal_road.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace korvane {
namespace {

using testing_support::FakePrices;
using testing_support::FakeRecords;
using testing_support::FakeSizing;
using testing_support::FakeTerminals;
using testing_support::TempDir;

TEST(ParseInputTest, FailuresTellThePositionAndNeverTheText) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"secret": "hunter2",})", "invalid JSON at line 1, column 22"},
      {"{\n  \"a\": 1,\n  \"secret\": hunter2\n}", "invalid JSON at line 3, column 13"},
      {"", "invalid JSON at line 1, column 0"},
      {"{\"a\": \"\xff\"}", "invalid JSON: the text is not UTF-8"},
  };
  for (const auto& c : cases) {
    try {
      (void)json_text::parse_input(c.text);
      // Reached only when parse_input accepted a case that should fail.
      ADD_FAILURE() << c.text;
    } catch (const json_text::InvalidJson& e) {
      EXPECT_STREQ(e.what(), c.error) << c.text;
    }
  }
  // Valid input still parses, and a mixed array keeps its real number: index 1 of [1, 2.5] reads
  // back as 2.5.
  EXPECT_EQ(json_text::parse_input(R"({"a": [1, 2.5]})")["a"][1], 2.5);
  // A body nested 100,000 deep is refused before it becomes a value (whose copies and
  // destruction would recurse that deep); 64 levels still parse.
  const std::string deep = "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_THROW((void)json_text::parse_input(deep), json_text::InvalidJson);
  // Sixty-four bare levels with no object around them parse, so the depth limit is at least 64.
  EXPECT_NO_THROW((void)json_text::parse_input(std::string(64, '[') + std::string(64, ']')));
}

TEST(MultipartTest, FieldsAreFoundAndMalformedBodiesRefused) {
  // The boundary parameter is quoted here and must be unquoted before matching; the second part
  // spells its header in lower case, so header names are matched without case.
  const std::string type = "multipart/form-data; boundary=\"XyZ\"";
  // Text before the first delimiter is a preamble and yields no part, and the CRLF before each
  // delimiter belongs to the delimiter, not to the body.
  const std::string body =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
      "--XyZ\r\ncontent-disposition: form-data; name=\"file\"; filename=\"k.json\"\r\n"
      "Content-Type: application/json\r\n\r\n{\"a\":\r\n--X}\r\n--XyZ--\r\n";
  const auto parts = shell::parse_multipart(type, body);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "note");
  EXPECT_EQ((*parts)[0].body, "hi");
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].filename, "k.json");
  EXPECT_EQ((*parts)[1].content_type, "application/json");
  EXPECT_EQ((*parts)[1].body, "{\"a\":\r\n--X}");  // a line that only starts like a delimiter

  // Refused: a type that is not multipart, one with no boundary parameter, a part never closed by
  // a delimiter, a body with no delimiter at all and headers not ended by a blank line.
  const struct {
    const char* type;
    const char* body;
  } refused[] = {
      {"application/json", "--XyZ\r\n\r\nx\r\n--XyZ--"},
      {"multipart/form-data", "--XyZ\r\n\r\nx\r\n--XyZ--"},
      {"multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Disposition: x\r\n\r\nunended"},
      {"multipart/form-data; boundary=XyZ", "no delimiter at all"},
      {"multipart/form-data; boundary=XyZ", "--XyZ\r\nno blank line after the headers"},
  };
  for (const auto& c : refused) EXPECT_FALSE(shell::parse_multipart(c.type, c.body)) << c.body;
}

// Answers with whatever status the test assigns and ignores heartbeats.
class FakeCapture : public tradingview::CaptureControl {
 public:
  tradingview::CdpStatus status;
  tradingview::CdpStatus get_status() const override { return status; }
  void update_heartbeat(const Json&) override {}
};

// Counts reset_state calls so a saved session can be seen to reset the poller.
class FakePoller : public tradingview::PollerControl {
 public:
  tradingview::PollerStatus status;
  int resets = 0;
  tradingview::PollerStatus get_status() const override { return status; }
  void reset_state() override { ++resets; }
};

// Builds the whole handler stack over a temporary home. Members are constructed in declaration
// order, and each later one takes references to earlier ones, so moving a member above what it
// uses would hand it an unbuilt object.
class DashboardApiTest : public testing::Test {
 protected:
  // The store is prepared before any test body runs, so every handler below meets a ready config
  // store.
  DashboardApiTest() { store.prepare(); }

  TempDir home;
  ConfigStore store{home.path()};
  FakeTerminals terminals;
  FakeSizing sizing;
  FakeRecords records;
  FakePrices prices;
  FanOut fan_out{store, terminals.connectors(), sizing, records, records, prices};
  WebhookIntake webhook{store, fan_out, records};
  TradeLog trade_log{home.path()};
  SymbolMapper symbols{home.path(), store};
  PositionTracker positions{home.path()};
  shell::UpdateStatus update_status;
  // The "1.5" is the running version that the version test compares against.
  shell::DashboardApi api{{store, terminals.connectors(), webhook, trade_log, symbols, positions,
                           update_status, "1.5", home.path()}};
};

// While the capture reports injected, tv_status answers in cdp mode with the capture's connection,
// error and current page, ignoring the poller's error; account_id still comes from the poller.
// Once injected is false it falls back to the poller's mode and error and leaves out cdp_page.
TEST_F(DashboardApiTest, TvStatusPrefersTheCaptureOnceItIsActive) {
  FakeCapture capture;
  FakePoller poller;
  api.set_capture(&capture);
  api.set_poller(&poller);
  // The poller reports a lost session, yet the cdp answer below says connected with an empty
  // error.
  poller.status = {false, "Session expired", "acc-1"};
  capture.status = {true,  true,   "", "Chart — BTCUSD", {"Chart — ETHUSD", "Chart — BTCUSD"},
                    false, {"A-1"}};
  EXPECT_EQ(json_text::parse(api.tv_status().body),
            json_text::parse(R"({"account_id": "acc-1", "cdp": {"accounts": ["A-1"],
              "connected": true, "error": "", "injected": true, "page_title": "Chart — BTCUSD",
              "pages": ["Chart — ETHUSD", "Chart — BTCUSD"], "without_debug_port": false},
              "cdp_page": "Chart — BTCUSD", "connected": true, "error": "", "mode": "cdp"})"));

  capture.status.injected = false;
  const Json poller_mode = json_text::parse(api.tv_status().body);
  EXPECT_EQ(poller_mode["mode"], "poller");
  EXPECT_EQ(poller_mode["error"], "Session expired");
  EXPECT_FALSE(poller_mode.contains("cdp_page"));

  // A value that would add to the Cookie header is refused; a pasted cookie name is dropped.
  for (const char* refused :
       {R"("  ")", R"("ab c")", R"("abc; other=1")", R"("abc\r\nX: 1")", R"("sessionid=")"}) {
    http::Request request;
    request.body = std::string(R"({"session_id": )") + refused + "}";
    EXPECT_EQ(api.save_session(request).status, 400) << refused;
  }
  http::Request good;
  // Surrounding spaces and the sessionid= prefix are stripped, leaving abc; the save also resets
  // the poller once.
  good.body = R"({"session_id": " sessionid=abc "})";
  EXPECT_EQ(api.save_session(good).status, 200);
  EXPECT_EQ(poller.resets, 1);
  EXPECT_EQ(store.load_config()["tv_session_id"], "abc");
}

// Wraps a file's text as the single "file" part of a multipart body with boundary B, the form the
// import handler reads.
http::Request import_request(const std::string& file) {
  http::Request request;
  request.headers = {{"Content-Type", "multipart/form-data; boundary=B"}};
  request.body =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.json\"\r\n\r\n" + file +
      "\r\n--B--\r\n";
  return request;
}

// A shared file must not remove the secret, set someone else's session or name a program the
// launcher runs.
TEST_F(DashboardApiTest, AnImportKeepsTheCredentialsAndTheLauncherPath) {
  store.update([](Json& doc) {
    doc["webhook_secret"] = "mine";
    doc["tv_session_id"] = "my-session";
    doc["tradingview_path"] = "C:/TradingView/TradingView.exe";
  });
  // The file tries to blank the secret, swap the session and change the launcher path; those three
  // keys come back under "ignored" and keep their stored values, while paused is applied.
  const auto answer = api.import_config(import_request(
      R"({"webhook_secret": "", "tv_session_id": "theirs", "tradingview_path": "C:/evil.exe",
          "paused": true})"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json_text::parse(answer.body)["ignored"],
            Json::array({"tv_session_id", "tradingview_path", "webhook_secret"}));
  const Json cfg = store.load_config();
  EXPECT_EQ(cfg["webhook_secret"], "mine");
  EXPECT_EQ(cfg["tv_session_id"], "my-session");
  EXPECT_EQ(cfg["tradingview_path"], "C:/TradingView/TradingView.exe");
  EXPECT_EQ(cfg["paused"], true);

  // Without a stored launcher path, the file's is dropped, not taken.
  store.update([](Json& doc) { doc.erase("tradingview_path"); });
  const auto second = api.import_config(import_request(R"({"tradingview_path": "C:/evil.exe"})"));
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(json_text::parse(second.body)["ignored"], Json::array({"tradingview_path"}));
  // The key stays absent rather than taken from the file, and the stored secret is untouched by
  // either import.
  EXPECT_FALSE(store.load_config().contains("tradingview_path"));
  EXPECT_EQ(store.load_config()["webhook_secret"], "mine");
}

// generate_secret stores a new 32-character secret and returns it in that answer only; config_view
// reports just that a secret is set, without its text.
TEST_F(DashboardApiTest, AGeneratedSecretIsStoredProtectedAndAnsweredOnce) {
  const auto answer = api.generate_secret();
  ASSERT_EQ(answer.status, 200);
  const std::string secret = json_text::parse(answer.body)["secret"];
  EXPECT_EQ(secret.size(), 32U);
  EXPECT_EQ(store.load_config()["webhook_secret"], secret);
  const auto file = text::read_file_bytes(store.config_file());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find(secret), std::string::npos);  // sealed at rest
  const std::string view = api.config_view().body;
  EXPECT_EQ(view.find(secret), std::string::npos);
  EXPECT_EQ(json_text::parse(view)["webhook_secret_set"], true);
  // A second call returns a different value.
  EXPECT_NE(json_text::parse(api.generate_secret().body)["secret"], secret);
}

// A list is saved only as a whole: one entry that is neither an address nor a range, such as a
// host name, fails the save with 500 naming that entry, and the earlier two-entry list stays
// stored.
TEST_F(DashboardApiTest, SenderListsAreSavedOnlyWhenEveryEntryReads) {
  http::Request good;
  good.body = R"({"webhook_allowed_sources": ["52.89.214.238", "10.0.0.0/8"],
                  "trusted_proxies": ["127.0.0.1"]})";
  ASSERT_EQ(api.save_config(good).status, 200);
  EXPECT_EQ(store.load_config()["trusted_proxies"], Json::array({"127.0.0.1"}));
  http::Request bad;
  bad.body = R"({"webhook_allowed_sources": ["52.89.214.238", "tradingview.com"]})";
  const auto refused = api.save_config(bad);
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("tradingview.com"), std::string::npos);
  EXPECT_EQ(store.load_config()["webhook_allowed_sources"].size(), 2U);
}

// The address is trimmed before it is stored and reads back alike through AppSettings and
// config_view.
TEST_F(DashboardApiTest, ThePublicWebhookAddressIsATypedSettingThePageShows) {
  http::Request good;
  good.body = R"({"public_webhook_url": "  https://desk.trycloudflare.com  "})";
  ASSERT_EQ(api.save_config(good).status, 200);
  EXPECT_EQ(store.load_config()["public_webhook_url"], "https://desk.trycloudflare.com");
  EXPECT_EQ(AppSettings::from_config(store.load_config()).public_webhook_url,
            "https://desk.trycloudflare.com");
  EXPECT_EQ(json_text::parse(api.config_view().body)["public_webhook_url"],
            "https://desk.trycloudflare.com");
  // A number, a value without scheme, one with no host, one with a space and one with another
  // scheme each fail with 500 and leave the stored address as it was; an empty string then clears
  // it.
  for (const char* refused :
       {R"(5)", R"("desk.trycloudflare.com")", R"("https://")", R"("https://a b.example")",
        R"x("javascript:alert(1)")x", R"("https:///path")"}) {
    http::Request bad;
    bad.body = std::string(R"({"public_webhook_url": )") + refused + "}";
    EXPECT_EQ(api.save_config(bad).status, 500) << refused;
  }
  EXPECT_EQ(store.load_config()["public_webhook_url"], "https://desk.trycloudflare.com");
  http::Request cleared;
  cleared.body = R"({"public_webhook_url": ""})";
  ASSERT_EQ(api.save_config(cleared).status, 200);
  EXPECT_EQ(AppSettings::from_config(store.load_config()).public_webhook_url, "");
}

// A terminal that reports an account number is configured from the accounts section under that
// number, here with lot_value 0.1; one without is configured from the terminals section under its
// own name and shows an empty account_config.
TEST_F(DashboardApiTest, EachTerminalSaysWhichRecordItsOrdersUse) {
  terminals.mt5_list = Json::array({testing_support::mt5_record("T1", "connected", 4242),
                                    testing_support::mt5_record("T2", "detected")});
  const Json entries = json_text::parse(api.terminals().body);
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0]["settings_used"], Json::parse(R"({"key": "4242", "section": "accounts"})"));
  EXPECT_EQ(entries[0]["account_config"]["lot_value"], 0.1);
  EXPECT_EQ(entries[1]["settings_used"], Json::parse(R"({"key": "T2", "section": "terminals"})"));
  EXPECT_EQ(entries[1]["account_config"], Json::object());
}

// Before an import is applied the current config is copied to config.json.before-import in the
// Config folder, and the answer gives that path relative to the home directory.
TEST_F(DashboardApiTest, AnImportNamesTheBackupItKeeps) {
  store.update([](Json& doc) { doc["paused"] = false; });
  const auto answer = api.import_config(import_request(R"({"paused": true})"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json_text::parse(answer.body)["backup"], "Config/config.json.before-import");
  EXPECT_TRUE(std::filesystem::exists(home.path() / "Config" / "config.json.before-import"));
}

// A pair without target would send its orders without a symbol ("every position").
TEST_F(DashboardApiTest, SavesAndImportsRefuseASymbolMapPairWithoutTarget) {
  // An empty, blank or null target is refused with 400 by save_config and import_config alike, and
  // the stored GBPUSD pair reads GBPUSD afterwards, so neither path wrote the refused map.
  for (const char* map : {R"({"GBPUSD": ""})", R"({"GBPUSD": " \t"})", R"({"GBPUSD": null})"}) {
    SCOPED_TRACE(map);
    http::Request save;
    save.body = std::string(R"({"symbol_map": )") + map + "}";
    auto answer = api.save_config(save);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(json_text::parse(answer.body)["error"],
              "'symbol_map' gives no symbol for GBPUSD: each pair needs a target symbol (remove "
              "the pair to send the symbol as TradingView names it)");
    answer = api.import_config(import_request(save.body));
    EXPECT_EQ(answer.status, 400);
  }
  EXPECT_EQ(store.load_config()["symbol_map"]["GBPUSD"], "GBPUSD");
}

// update_available is true only for 1.6 of the four: 1.4 and 1.5 are not newer than the running
// 1.5, and neither is 1.50.
TEST_F(DashboardApiTest, AVersionIsAvailableOnlyWhenStrictlyNewerAndTheUpdateLogTail) {
  auto& status = update_status;
  struct Case {
    const char* latest;
    bool available;
  };
  const Case cases[] = {{"1.4", false}, {"1.5", false}, {"1.50", false}, {"1.6", true}};
  for (const auto& c : cases) {
    status.set_latest(c.latest);
    EXPECT_EQ(json_text::parse(api.version().body)["update_available"], c.available) << c.latest;
  }
  // A minimum of 1.6, above the running 1.5, sets must_update.
  status.set_minimum_version("1.6");
  {
    std::ofstream log(home / "update.log", std::ios::binary);
    for (int i = 1; i <= 12; ++i) log << "line " << i << "\r\n";
  }
  const auto answer = json_text::parse(api.version().body);
  EXPECT_EQ(answer["must_update"], true);
  ASSERT_EQ(answer["update_log"].size(), 10U);
  EXPECT_EQ(answer["update_log"][0], "line 3");
  EXPECT_EQ(answer["update_log"][9], "line 12");
}

}  // namespace
}  // namespace korvane
