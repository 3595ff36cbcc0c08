/*
 * Checks the rules for picking and talking to browser debugging targets: which listed pages count
 * as TradingView pages, how a target is keyed, which request URLs count as trading calls, which
 * debugger addresses are accepted, how URLs and bodies are cut down for logs, how commands are
 * numbered, and which origins the heartbeat routes allow. Most tests are tables of cases run in
 * one loop, and each failure is tagged with its case so one run reports every miss. page builds
 * entries in the shape of the debugger's target list, which parse_targets and then
 * choose_tradingview_pages turn into chosen ids.
 */
#include "tradingview/cdp_rules.hpp"

#include <gtest/gtest.h>

#include "tradingview/heartbeat_routes.hpp"

namespace korvane::tradingview {
namespace {

// The title repeats the id and the debugger address ends in the id, so a test that drops the id
// can still check which address is used as the key instead.
Json page(const std::string& url, const std::string& id, const std::string& type = "page") {
  return {{"type", type},
          {"url", url},
          {"title", id},
          {"id", id},
          {"webSocketDebuggerUrl", "ws://127.0.0.1:9222/devtools/page/" + id}};
}

// If any chart page exists, every chart page on any tradingview.com subdomain is chosen, in list
// order. With none, only the first TradingView page is chosen. Shell paths, non-page types, other
// hosts and malformed lists choose nothing.
TEST(CdpRules, PageChoice) {
  struct Case {
    const char* name;
    Json list;
    std::vector<std::string> chosen;
  };
  const Case cases[] = {
      {"chart page after a start page",
       {page("https://www.tradingview.com/", "start"),
        page("https://www.tradingview.com/chart/AbC/", "chart")},
       {"chart"}},
      {"every chart page, in list order",
       {page("https://www.tradingview.com/chart/AbC/", "one"),
        page("https://www.tradingview.com/markets/", "start"),
        page("https://br.tradingview.com/chart/XyZ/", "two")},
       {"one", "two"}},
      {"first of two non-chart pages",
       {page("https://www.tradingview.com/markets/", "first"),
        page("https://www.tradingview.com/ideas/", "second")},
       {"first"}},
      {"shell pages never",
       {page("https://www.tradingview.com/app/chart", "app"),
        page("https://www.tradingview.com/new-tab/chart", "tab"),
        page("https://www.tradingview.com/renderer-services/x", "svc"),
        page("https://www.tradingview.com/chart/?rendererInitialData=1", "init")},
       {}},
      {"not a page", {page("https://www.tradingview.com/chart/x", "worker", "service_worker")}, {}},
      {"other sites", {page("https://example.com/chart/", "other")}, {}},
      {"not a list", Json{{"type", "page"}}, {}},
      {"items that are not objects", Json::array({1, "x", nullptr}), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> chosen;
    // The last two cases need parse_targets to give an empty list, not fail, for a non-array and
    // for items that are not objects.
    for (const auto& target : choose_tradingview_pages(parse_targets(c.list))) {
      chosen.push_back(target.id);
    }
    EXPECT_EQ(chosen, c.chosen) << c.name;
  }
}

TEST(CdpRules, KeyIsIdElseDebuggerAddress) {
  // The id is empty and then erased, so key() must fall back to the debugger address, which here
  // ends right after the path prefix.
  auto list = Json::array({page("https://www.tradingview.com/chart/", "")});
  list[0].erase("id");
  const auto targets = parse_targets(list);
  EXPECT_EQ(targets.at(0).key(), "ws://127.0.0.1:9222/devtools/page/");
}

// Path and query are searched, with upper-case words such as Orders and CLOSE counted. Host and
// fragment are not searched, so a host holding "trading" or a #position fragment is no trade,
// while a bare /positions path is.
TEST(CdpRules, TradeWordsAreLookedForInPathAndQueryOnly) {
  struct Case {
    const char* url;
    bool trade;
  };
  const Case cases[] = {
      {"https://www.tradingview.com/chart/AbC/", false},  // "trading" is in the host
      {"https://papertrading.tradingview.com/", false},
      {"https://papertrading.tradingview.com/trading/place_order", true},
      {"https://www.tradingview.com/api/v1/Orders", true},
      {"https://broker.example.com/x?action=CLOSE", true},
      {"https://www.tradingview.com/chart/#position", false},
      {"/positions", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_trade_url(c.url), c.trade) << c.url;
}

TEST(CdpRules, OnlyTheLoopbackDebuggerAddressOnTheDebuggingPortIsTrusted) {
  struct Case {
    const char* url;
    bool trusted;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9222/devtools/page/A", true},
      {"ws://localhost:9222/devtools/page/A", true},
      {"ws://LOCALHOST:9222/devtools/page/A", true},
      {"ws://127.0.0.1:9333/devtools/page/A", false},
      {"ws://127.0.0.1/devtools/page/A", false},
      {"ws://10.0.0.5:9222/devtools/page/A", false},
      {"ws://127.0.0.1.evil.com:9222/devtools/page/A", false},
      {"ws://user@127.0.0.1:9222/devtools/page/A", false},
      {"wss://127.0.0.1:9222/devtools/page/A", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_trusted_debugger_url(c.url, 9222), c.trusted) << c.url;
}

TEST(CdpRules, LoggedUrlsAndBodiesCarryNoCredentials) {
  // Query and fragment, which can carry tokens, are dropped, and a long URL is cut to 200
  // characters.
  EXPECT_EQ(url_for_log("https://x.com/trading/place?token=abc#f"), "https://x.com/trading/place");
  EXPECT_EQ(url_for_log("https://x.com/" + std::string(300, 'a')).size(), 200U);

  // Names and sizes only: a value of any member name never shows.
  EXPECT_EQ(body_for_log(R"({"symbol":"BTC","acct":"hunter2","n":{"SessionId":"s"}})"),
            "JSON {symbol, acct, n}, 55 bytes");
  // A form body is named field by field like the top-level members of a JSON body, with the byte
  // count of the raw text. Its values never appear, and nested JSON members stay hidden under
  // their parent's name.
  EXPECT_EQ(body_for_log("qty=1&password=hunter2&cookie=c"),
            "form {qty, password, cookie}, 31 bytes");
  // Text that is neither JSON nor a form, and 100 brackets that do not parse, are reported by size
  // alone.
  EXPECT_EQ(body_for_log("plain text"), "10 bytes");
  EXPECT_EQ(body_for_log(std::string(100, '[')), "100 bytes");
  // The array shows its item count and the shape of its first item. A control character in a
  // member name prints as ?.
  EXPECT_EQ(shape_for_log(Json::parse(R"([{"a":1,"b\u0001":2},3])")), "[2 item(s): {a, b?}]");
  // first_chars counts characters, not bytes: two of the three two-byte é characters are kept, so
  // no UTF-8 sequence is split.
  EXPECT_EQ(first_chars("ééé", 2), "éé");
}

TEST(CdpRules, CommandsAreOneLineWithRisingIds) {
  CdpCommands commands;
  EXPECT_EQ(commands.next("Network.enable"), R"({"id": 1, "method": "Network.enable"})");
  EXPECT_EQ(commands.next("Runtime.evaluate", {{"expression", "a('é')"}, {"awaitPromise", false}}),
            R"x({"id": 2, "method": "Runtime.evaluate", "params": {"expression": "a('\u00e9')", )x"
            R"x("awaitPromise": false}})x");
  EXPECT_EQ(commands.last_id(), 2);
}

TEST(HeartbeatRoutes, TradingViewOrigins) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"https://www.tradingview.com", true},       {"https://tradingview.com", true},
      {"https://br.TradingView.com", true},        {"http://www.tradingview.com", false},
      {"https://evil-tradingview.com", false},     {"https://www.tradingview.com.evil.io", false},
      {"https://www.tradingview.com:8443", false}, {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_tradingview_origin(c.origin), c.allowed) << c.origin;
}

}  // namespace
}  // namespace korvane::tradingview
