#include "core/fan_out.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "core/close_all.hpp"
#include "core/result_collector.hpp"
#include "core/signal_input.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::write_file;

Json mt5(const std::string& id, const std::string& status, const Json& login = Json()) {
  Json record{{"id", id}, {"status", status}};
  if (!login.is_null())
    record["account_info"] = Json{{"balance", 1000.0}, {"account_login", login}};
  return record;
}

Json nt8(int port) {
  return Json{
      {"id", "nt8_127.0.0.1_" + std::to_string(port)},
      {"status", "connected"},
      {"account_info", Json{{"account_login", "Sim101"}, {"account_server", "NinjaTrader"}}},
      {"nt8_conn", Json{{"ip", "127.0.0.1"}, {"port", port}}}};
}

// A fan-out over fake terminals that records what each connector and recorder received.
class FanOutTest : public testing::Test {
 protected:
  FanOutTest() {
    store.prepare();
    ports.terminals.mt5_terminals = [this] { return mt5_list; };
    ports.terminals.nt8_terminals = [this](const Json&) { return nt8_list; };
    ports.terminals.dispatch_mt5 = [this](const std::string& id, const Json& s) {
      std::lock_guard lock(mutex);
      sent.push_back({id, s});
      if (id == "THROWS") throw std::runtime_error("cannot create the files folder");
      return id != "REFUSES";
    };
    ports.terminals.dispatch_nt8 = [this](const std::string& ip, int port, const Json& s) {
      std::lock_guard lock(mutex);
      sent.push_back({ip + ":" + std::to_string(port), s});
      return true;
    };
    ports.calculate_lot = [this](Json& settings, const Json&, std::optional<double> sl_distance) {
      distances.push_back(sl_distance);
      settings["daily_loss_date"] = "2026-03-02";  // the lot sizer's daily reset
      if (settings.value("max_daily_loss", 0.0) > 0) return std::optional<double>();
      return std::optional<double>(settings.value("lot_value", 0.1));
    };
    ports.translate = [](const std::string& s, const std::string& map) {
      return map == "default.csv" ? s + ".m" : s + "@" + map;
    };
    ports.translate_for_nt8 = [](const std::string& s, const std::string&, const std::string&) {
      return "NT:" + s;
    };
    ports.log_event = [this](const std::string& type, const TradeEventFields& fields) {
      std::lock_guard lock(mutex);
      events.push_back({type, make_trade_event("", type, fields)});
    };
    ports.position_opened = [this](const std::string& symbol, const std::string& side, double,
                                   double, double, const std::vector<std::string>& ids) {
      positions.push_back("open " + symbol + " " + side + " " + std::to_string(ids.size()));
    };
    ports.position_modified = [this](const std::string& s, double, double, double) {
      positions.push_back("modify " + s);
    };
    ports.position_closed = [this](const std::string& s) { positions.push_back("close " + s); };
    ports.push_event = [this](const std::string& name, const Json& body) {
      std::lock_guard lock(mutex);
      stream.push_back({name, body});
    };
    ports.cdp_last_price = [this](const std::string&) { return cdp_price; };
    ports.poller_last_price = [this](const std::string&) { return poller_price; };
    ports.today = [] { return std::string("2026-03-02"); };
  }

  HttpAnswer post(const std::string& body, bool local = true) {
    FanOut fan_out(store, ports);
    return fan_out.handle_webhook(body, "application/json", local);
  }
  void cdp(const Json& trade) { FanOut(store, ports).handle_cdp_trade(trade); }
  int signal_lines() {
    int n = 0;
    for (const auto& [type, members] : events) n += type == "SIGNAL";
    return n;
  }

  TempDir home;
  ConfigStore store{home.path()};
  FanOutPorts ports;
  Json mt5_list = Json::array(), nt8_list = Json::array();
  double cdp_price = 0, poller_price = 0;
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> sent, events, stream;
  std::vector<std::optional<double>> distances;
  std::vector<std::string> positions;
};

TEST_F(FanOutTest, BuyReachesEveryKindOfTerminalWithItsOwnSignal) {
  mt5_list = Json::array({mt5("T1", "connected"), mt5("T2", "detected", 5012345)});
  nt8_list = Json::array({nt8(9091)});
  store.update([](Json& doc) {
    (*ConfigStore::get_terminal_config(doc, "T1"))["symbol_map_file"] = "ic.csv";
    (*ConfigStore::get_account_config(doc, "5012345"))["lot_value"] = 0.25;
  });

  const auto answer =
      post(R"({"action": "buy", "ticker": "BTCUSD", "sl": 95000, "tp": "100000", "price": 96000})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body["results"],
            Json::parse(R"([{"terminal": "T1", "status": "dispatched", "lot": 0.1},
                            {"terminal": "T2", "status": "dispatched", "lot": 0.25},
                            {"terminal": "nt8_127.0.0.1_9091", "status": "dispatched", "lot": 0.1}])"));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json_text::line(sent[0].second),
            R"({"action": "BUY", "symbol": "BTCUSD@ic.csv", "lot": 0.1, "sl": 95000.0, )"
            R"("tp": 100000.0, "sl_dist": 1000.0, "tp_dist": 4000.0})");
  EXPECT_EQ(sent[1].second["symbol"], "BTCUSD.m");
  EXPECT_EQ(sent[2].first, "127.0.0.1:9091");
  EXPECT_EQ(sent[2].second["symbol"], "NT:BTCUSD");
  EXPECT_EQ(sent[2].second["price"], 96000.0);
  EXPECT_EQ(positions, std::vector<std::string>{"open BTCUSD BUY 3"});
  ASSERT_EQ(stream.size(), 1u);
  EXPECT_EQ(stream[0].second["symbol"], "NT:BTCUSD");  // the last terminal's translation
  EXPECT_EQ(stream[0].second["tv_symbol"], "BTCUSD");
  // The account's record was used for T2 and saved.
  EXPECT_TRUE(store.load_config()["accounts"]["5012345"].contains("daily_loss_date"));
}

TEST_F(FanOutTest, SkipsBlocksOverridesAndErrors) {
  mt5_list = Json::array({mt5("OFF", "offline"), mt5("DIS", "connected"), mt5("LIM", "connected"),
                          mt5("REFUSES", "connected")});
  store.update([](Json& doc) {
    (*ConfigStore::get_terminal_config(doc, "DIS"))["enabled"] = false;
    (*ConfigStore::get_terminal_config(doc, "LIM"))["max_daily_loss"] = 10.0;
  });
  auto answer = post(R"({"action": "SELL", "symbol": "EURUSD", "sl": 1.1})");
  EXPECT_EQ(answer.body["results"],
            Json::parse(R"([{"terminal": "OFF", "status": "skipped", "reason": "offline"},
                            {"terminal": "DIS", "status": "skipped", "reason": "disabled"},
                            {"terminal": "LIM", "status": "blocked", "reason": "daily_loss_limit"},
                            {"terminal": "REFUSES", "status": "error", "lot": 0.1}])"));
  EXPECT_TRUE(positions.empty()) << "nothing was dispatched";
  ASSERT_TRUE(distances.back());
  EXPECT_DOUBLE_EQ(*distances.back(), 1.1 * 0.002);

  // A request's own lot stands for every terminal, even one whose limit is reached.
  answer = post(R"({"action": "CLOSE", "symbol": "EURUSD", "lot": "0.5"})");
  EXPECT_EQ(answer.body["results"][2],
            Json::parse(R"({"terminal": "LIM", "status": "dispatched", "lot": 0.5})"));
  EXPECT_EQ(positions, std::vector<std::string>{"close EURUSD"});
}

TEST_F(FanOutTest, ATerminalThatFailsDoesNotCostTheOthersTheirOrder) {
  mt5_list = Json::array({mt5("THROWS", "connected"), mt5("T2", "connected")});
  const auto answer = post(R"({"action": "BUY", "symbol": "ES"})");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body["results"][0]["status"], "error");
  EXPECT_EQ(answer.body["results"][1]["status"], "dispatched");
  EXPECT_EQ(positions, std::vector<std::string>{"open ES BUY 1"});
}

TEST_F(FanOutTest, RefusalsAndWhichOfThemWriteTheSignalLine) {
  mt5_list = Json::array({mt5("T1", "connected")});
  struct Case {
    std::string body;
    bool local;
    int status;
    const char* body_member;
    int signal_lines;
  } cases[] = {
      {R"({"action": "HOLD", "symbol": "X"})", true, 400, "message", 0},
      {R"({"action": "BUY"})", true, 400, "error", 1},
      {R"({"action": "BUY", "symbol": "ES,1,2"})", true, 400, "error", 0},
      {"{\"action\": \"BUY\", \"symbol\": \"ES\\nINFO fake\"}", true, 400, "error", 0},
      {"{\"action\": \"BUY\", \"symbol\": \"ES\\u0085x\"}", true, 400, "error", 0},
      {R"({"action": "BUY", "symbol": "ES", "lot": -1})", true, 400, "error", 0},
      {R"({"action": "BUY", "symbol": "ES"})", false, 401, "error", 0},
      {R"({"action": )", true, 500, "error", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    events.clear();
    const auto answer = post(c.body, c.local);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.body.contains(c.body_member)) << answer.body;
    EXPECT_EQ(signal_lines(), c.signal_lines);
  }
  EXPECT_TRUE(sent.empty());
  FanOut fan_out(store, ports);
  const auto text = fan_out.handle_webhook("  not json  ", "text/plain", true);
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(text.body, Json::parse(R"({"error": "Invalid JSON"})"));
  EXPECT_EQ(fan_out.handle_webhook(" {\"action\": \"close\"} ", "text/plain", true).status, 200);
}

TEST_F(FanOutTest, SecretIsCheckedAndNeverPassedOn) {
  mt5_list = Json::array({mt5("T1", "connected")});
  store.update([](Json& doc) { doc["webhook_secret"] = "s3cr3t-value"; });
  LogCapture logs;
  EXPECT_EQ(post(R"({"action": "BUY", "symbol": "ES"})").status, 401);
  EXPECT_EQ(post(R"({"action": "BUY", "symbol": "ES", "secret": "wrong"})").status, 401);
  EXPECT_TRUE(events.empty() && sent.empty());
  EXPECT_EQ(post(R"({"action": "BUY", "symbol": "ES", "secret": "s3cr3t-value"})", false).status,
            200);
  FanOut(store, ports).handle_webhook("s3cr3t-value garbage", "text/plain", false);
  for (const auto& [type, members] : events)
    EXPECT_EQ(json_text::line(members).find("s3cr3t"), std::string::npos);
  for (const auto& [id, signal] : sent)
    EXPECT_EQ(json_text::line(signal).find("s3cr3t"), std::string::npos);
  EXPECT_EQ(logs.all().find("s3cr3t"), std::string::npos);
}

TEST_F(FanOutTest, UnusableConfigurationRefusesEveryOrder) {
  mt5_list = Json::array({mt5("T1", "connected")});
  write_file(store.config_file(), "{broken");
  const auto answer = post(R"({"action": "BUY", "symbol": "ES"})");
  EXPECT_EQ(answer.status, 500);
  EXPECT_NE(answer.body["error"].get<std::string>().find("config.json"), std::string::npos);
  cdp(Json{{"action", "BUY"}, {"symbol", "ES"}});
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(stream.empty());
}

TEST_F(FanOutTest, CapturedTradesFollowTheirOwnRules) {
  mt5_list =
      Json::array({mt5("OFF", "offline"), mt5("DIS", "connected", 777), mt5("LIM", "connected")});
  nt8_list = Json::array({nt8(9092)});
  store.update([](Json& doc) {
    (*ConfigStore::get_account_config(doc, "777"))["enabled"] = false;
    (*ConfigStore::get_terminal_config(doc, "LIM"))["max_daily_loss"] = 10.0;
  });
  cdp_price = 0;
  poller_price = 21500.25;
  cdp(Json{{"action", "BUY"}, {"symbol", "NQ1!"}, {"sl", 21000.0}, {"lot", 3}});
  // Offline and blocked terminals leave no result; the disabled one leaves a DISPATCH line.
  ASSERT_EQ(stream.size(), 1u);
  EXPECT_EQ(
      stream[0].second["results"],
      Json::parse(R"([{"terminal": "nt8_127.0.0.1_9092", "status": "dispatched", "lot": 0.1}])"));
  EXPECT_EQ(sent[0].second["price"], 21500.25);
  bool disabled_line = false;
  for (const auto& [type, members] : events) {
    if (members.value("error", "") == "terminal_disabled") {
      disabled_line = true;
      EXPECT_EQ(members["account"], 777);
      EXPECT_EQ(members["details"], Json::parse(R"({"terminal": "DIS"})"));
    }
  }
  EXPECT_TRUE(disabled_line);

  // CLOSE and MODIFY go out with lot 0 without asking the lot sizer; MODIFY needs a symbol.
  sent.clear();
  cdp(Json{{"action", "CLOSE"}, {"symbol", "NQ1!"}});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json_text::line(sent[0].second["lot"]), "0");
  sent.clear();
  cdp(Json{{"action", "MODIFY"}, {"symbol", ""}});
  cdp(Json{{"action", "BUY"}, {"symbol", "ES,1"}});
  cdp(Json{{"action", "WAIT"}, {"symbol", "ES"}});
  EXPECT_TRUE(sent.empty());
}

TEST(SignalInput, NumberParsingAndStopDistances) {
  const Json body = Json::parse(
      R"({"n": 1.5, "t": " 2.5e1 ", "b": true, "bad": "abc", "l": [1], "nan": "nan", "z": null})");
  struct Case {
    const char* member;
    double want;
  } cases[] = {{"n", 1.5}, {"t", 25.0}, {"b", 1.0}, {"bad", -1},
               {"l", -1},  {"nan", -1}, {"z", -1},  {"absent", -1}};
  for (const auto& c : cases) EXPECT_EQ(parse_float(body, c.member, -1), c.want) << c.member;
  EXPECT_FALSE(parse_number(nullptr));
  const Json infinite = std::numeric_limits<double>::infinity(), infinite_text = "1e999";
  EXPECT_FALSE(parse_number(&infinite));
  EXPECT_FALSE(parse_number(&infinite_text));

  EXPECT_DOUBLE_EQ(*stop_distance(0, 95000), 190.0);
  EXPECT_DOUBLE_EQ(*stop_distance(96000, 95000), 1000.0);
  EXPECT_DOUBLE_EQ(*stop_distance(0, 100000), 200.0);
  EXPECT_FALSE(stop_distance(96000, 0));
  EXPECT_EQ(json_text::line(price_value(0)), "0");
  EXPECT_EQ(json_text::line(price_value(95000)), "95000.0");
}

TEST(ResultCollector, BooksLossesOnTheRightRecordAndKeepsThemUnderConcurrentSaves) {
  TempDir home;
  ConfigStore store(home.path());
  store.prepare();
  std::vector<Json> pending = {Json{{"profit", -12.5}, {"action", "BUY"}, {"ticket", 42}},
                               Json{{"account_login", 999}, {"profit", -1.0}, {"ts", "old"}}};
  std::vector<std::pair<std::string, Json>> events, stream;
  ResultCollectorPorts ports;
  ports.mt5_terminals = [] {
    return Json::array({mt5("A", "connected", 5012345), mt5("B", "connected")});
  };
  ports.check_execution_result = [&](const std::string& id) -> std::optional<Json> {
    if (pending.empty()) return std::nullopt;
    Json r = pending.front();
    pending.erase(pending.begin());
    (void)id;
    return r;
  };
  ports.record_trade_result = [](Json& settings, double profit) {
    if (profit < 0)
      settings["daily_loss_today"] = settings["daily_loss_today"].get<double>() - profit;
  };
  ports.log_event = [&](const std::string& t, const TradeEventFields& f) {
    events.push_back({t, make_trade_event("", t, f)});
  };
  ports.push_event = [&](const std::string& n, const Json& b) { stream.push_back({n, b}); };

  // A concurrent fan-out saving its own settings must not undo the booked losses.
  std::thread saver([&] {
    for (int i = 0; i < 20; ++i)
      store.update([](Json& doc) { ConfigStore::get_terminal_config(doc, "X"); });
  });
  ResultCollector(store, ports).pass();
  saver.join();

  const Json cfg = store.load_config();
  EXPECT_EQ(cfg["accounts"]["5012345"]["daily_loss_today"], 12.5);
  EXPECT_EQ(cfg["accounts"]["999"]["daily_loss_today"], 1.0);
  ASSERT_EQ(stream.size(), 2u);
  EXPECT_EQ(stream[0].second.begin().key(), "terminal");
  EXPECT_EQ(std::prev(stream[0].second.end()).key(), "ts");
  EXPECT_NE(stream[1].second["ts"], "old");
  EXPECT_EQ(events[0].second["account"], "5012345");
  EXPECT_EQ(events[0].second["profit"], -12.5);
}

TEST(CloseAll, ReachesEveryTerminalAndClearsPositions) {
  TempDir home;
  ConfigStore store(home.path());
  std::vector<std::string> sent;
  bool cleared = false;
  CloseAllPorts ports{[] {
                        return Json::array({mt5("A", "connected"), mt5("B", "offline")});
                      },
                      [](const Json&) { return Json::array({nt8(9091)}); },
                      [&](const std::string& id, const Json& s) {
                        sent.push_back(id + " " + json_text::line(s));
                        return true;
                      },
                      [&](const std::string& ip, int port, const Json& s) {
                        sent.push_back(ip + ":" + std::to_string(port) + " " + json_text::line(s));
                        return true;
                      },
                      [&] { cleared = true; }};
  const Json results = execute_close_all(store, ports, std::nullopt);
  EXPECT_EQ(results, Json::parse(R"([{"terminal": "A", "status": "closed"},
      {"terminal": "B", "status": "skipped", "reason": "offline"},
      {"terminal": "nt8_127.0.0.1_9091", "status": "closed"}])"));
  EXPECT_EQ(
      sent[0],
      R"(A {"action": "CLOSE", "symbol": "", "lot": 0, "sl": 0, "tp": 0, "sl_dist": 0.0, "tp_dist": 0.0})");
  EXPECT_TRUE(cleared);
  cleared = false;
  EXPECT_EQ(execute_close_all(store, ports, std::string("nobody")), Json::array());
  EXPECT_TRUE(cleared);
}

}  // namespace
}  // namespace korvane
