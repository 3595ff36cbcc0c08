/*
 * Checks the Nt8 side of the program: the comma-separated command line built from a signal,
 * terminal records built from a STATUS answer, and the STATUS probe. It also checks the background
 * sweep over a port range with its cache, and the sending of lines, both directly and through
 * Connector. FakeStrategy is a loopback listener that runs its own io_context thread. A test sets
 * its STATUS answer and reads back the other lines it received. Sweep tests use five listeners on
 * consecutive ports with settings that cover the first four, and waits use polling or the
 * manager's sweep counter.
 */
#include "nt8/nt8_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "model/signal.hpp"
#include "support/log_capture.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using testing_support::LogCapture;

// A loopback listener standing in for the NinjaTrader strategy. STATUS gets `answer` (an empty
// answer closes the connection without a reply; `hang` keeps it open and silent); any other
// line is recorded in order of arrival.
class FakeStrategy {
 public:
  // Port 0 lets the system pick a free port, which is read back into port_. The first accept is
  // queued before the thread starts, so io_.run has work and does not return at once.
  explicit FakeStrategy(unsigned short port = 0) : acceptor_(io_) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);  // no address reuse: a taken port must fail
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping io_ makes run return, so the join ends.
  ~FakeStrategy() {
    io_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  // The new answer takes effect at the next STATUS. With `hang` set, the probe is held open and
  // never answered.
  void set_answer(std::string text, bool hang = false) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(text);
    hang_ = hang;
  }
  int probes() const {
    std::lock_guard lock(mutex_);
    return probes_;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Woken by the read handler each time a line is recorded.
  bool wait_for_lines(std::size_t count, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
  }

 private:
  // The shared owners keep the socket alive, and `data` gathers reads until the first newline.
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::string data;
    char buffer[1024];
  };

  void accept() {
    // Each accepted socket starts its own read chain and the accept is armed again. An error, such
    // as the one after io_.stop, ends the chain.
    acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
      if (ec) return;
      read(std::make_shared<Connection>(std::move(socket)));
      accept();
    });
  }

  void read(const std::shared_ptr<Connection>& c) {
    // Bytes gather until a newline arrives, and without one the read goes on unless the peer
    // closed or failed. Text that is exactly "STATUS\n" is a probe. Anything else, including bytes
    // after the newline, is recorded as one entry. No further read is issued in either case, so
    // each connection gives at most one recorded line. The socket closes when its last owner lets
    // go.
    c->socket.async_read_some(asio::buffer(c->buffer),
                              [this, c](const error_code& ec, std::size_t n) {
                                c->data.append(c->buffer, n);
                                const auto end = c->data.find('\n');
                                if (end == std::string::npos) {
                                  if (!ec) read(c);
                                  return;
                                }
                                std::unique_lock lock(mutex_);
                                if (c->data == "STATUS\n") {
                                  ++probes_;
                                  if (hang_) {
                                    // Held connections stay open and silent until the strategy is
                                    // destroyed.
                                    held_.push_back(c);
                                    return;
                                  }
                                  // The answer is copied under the lock and the lock is released
                                  // before the blocking write, so set_answer does not wait on a
                                  // slow client.
                                  const std::string answer = answer_;
                                  lock.unlock();
                                  if (!answer.empty()) {
                                    error_code ignored;
                                    asio::write(c->socket, asio::buffer(answer), ignored);
                                  }
                                  return;
                                }
                                lines_.push_back(c->data);
                                changed_.notify_all();
                              });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string answer_;
  bool hang_ = false;
  int probes_ = 0;
  std::vector<std::string> lines_;
  std::vector<std::shared_ptr<Connection>> held_;
};

// `count` listeners on consecutive ports (the sweep covers a range).
std::vector<std::unique_ptr<FakeStrategy>> consecutive_strategies(int count) {
  // Picks a random base between 20000 and 60000 and binds `count` ports from it. If any bind
  // throws, the block built so far is destroyed, which frees its listeners, and another base is
  // tried, up to 100 times.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 60000);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int base = pick(random);
    std::vector<std::unique_ptr<FakeStrategy>> block;
    try {
      for (int i = 0; i < count; ++i)
        block.push_back(std::make_unique<FakeStrategy>(static_cast<unsigned short>(base + i)));
      return block;
    } catch (const std::exception&) {
    }
  }
  throw std::runtime_error("no block of free loopback ports");
}

// Polls every 5 ms and returns false once the timeout passes without the predicate holding.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  // Names come in stored order, which the record tests compare against insertion order.
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

// --- command line -----------------------------------------------------------------------

TEST(Nt8CommandLine, QuantityIsTheNearestWholeNumberHalvesToEvenAtLeastOne) {
  // Rounding is half to even, then raised to at least 1. So 0.5 rounds to 0 and becomes 1, 1.5 and
  // 2.5 both give 2, 3.5 and 4.5 both give 4, and the double just below 4.5 gives 4. Zero,
  // negatives and NaN all give 1.
  const std::pair<double, std::int64_t> cases[] = {
      {0.0, 1}, {0.1, 1},  {0.5, 1},     {1.0, 1},         {1.5, 2},
      {2.5, 2}, {2.6, 3},  {3.5, 4},     {4.5, 4},         {4.4999999999999991, 4},
      {7.0, 7}, {-3.0, 1}, {100.0, 100}, {std::nan(""), 1}};
  for (const auto& [lot, quantity] : cases) EXPECT_EQ(nt8_quantity(lot), quantity) << lot;
}

TEST(Nt8CommandLine, FieldsAndNumberForms) {
  Json buy = model::make_signal("buy", "MNQ 03-26", 2.5, 21000.5, 21100.0, 12.0, 88.0);
  model::add_signal_price(buy, 21050.25);
  Json missing = Json{{"action", "Sell"}, {"symbol", "ES 03-26"}};
  Json tiny = Json{{"action", "BUY"},  {"symbol", "X"}, {"lot", 1.5},
                   {"price", 0.00001}, {"sl", 1e16},    {"tp", 0.0001}};
  Json nulls = Json{{"action", nullptr}, {"symbol", nullptr}, {"lot", nullptr},
                    {"price", nullptr},  {"sl", nullptr},     {"tp", nullptr}};
  Json integers = Json{{"action", "BUY"}, {"symbol", "NQ"}, {"lot", 3},
                       {"price", 21000},  {"sl", 0},        {"tp", -5}};
  // The fields are action, symbol, quantity, price, sl and tp. A lot of 2.5 gives 2, a float keeps
  // ".0" as in 21100.0, and an integer keeps its form as in 21000 and -5. Missing or null fields
  // give empty text, a quantity of 1 and "0.0". "Sell" is upper-cased, very small and large
  // numbers take exponents such as 1e-05 and 1e+16, and UTF-8 text passes unchanged.
  const std::pair<Json, std::string> cases[] = {
      {buy, "BUY,MNQ 03-26,2,21050.25,21000.5,21100.0\n"},
      // the close-all signal
      {model::make_signal("CLOSE", "", 0, 0, 0, 0.0, 0.0), "CLOSE,,1,0.0,0,0\n"},
      {missing, "SELL,ES 03-26,1,0.0,0.0,0.0\n"},
      {tiny, "BUY,X,2,1e-05,1e+16,0.0001\n"},
      {nulls, ",,1,0.0,0.0,0.0\n"},
      {integers, "BUY,NQ,3,21000,0,-5\n"},
      {Json{{"action", "BUY"}, {"symbol", "Ação ñ"}}, "BUY,Ação ñ,1,0.0,0.0,0.0\n"},
  };
  for (const auto& [signal, line] : cases) {
    const auto built = nt8_command_line(signal);
    ASSERT_TRUE(built) << signal.dump();
    EXPECT_EQ(*built, line);
  }
}

TEST(Nt8CommandLine, RefusesWhatWouldForgeFieldsLinesOrSizes) {
  const auto inf = std::numeric_limits<double>::infinity();
  const auto with = [](const char* key, Json value) {
    Json s = Json{{"action", "BUY"}, {"symbol", "MNQ 03-26"}, {"lot", 1.0}};
    s[key] = std::move(value);
    return s;
  };
  // Each case gives no line. The symbol cases hold a comma, CR, LF, NUL, DEL, a C1 control or
  // invalid UTF-8, or are not a string. The action cases hold a comma or LF. The lot cases are
  // NaN, infinite, above the int64 range, a string or a boolean. The rest are an infinite price or
  // sl, a string tp, and an array.
  const Json cases[] = {
      with("symbol", "MNQ,5"),                // a comma shifts the fields
      with("symbol", "MNQ\nCLOSE,,1,0,0,0"),  // a line feed forges a second order
      with("symbol", "MNQ\r"),
      with("symbol", std::string("MN\0Q", 4)),
      with("symbol", "MNQ\x7f"),
      with("symbol", "MNQ\xc2\x85"),  // NEL, a C1 control
      with("symbol", "MNQ\xff"),      // not UTF-8
      with("symbol", 5),
      with("action", "BUY,SELL"),
      with("action", "BUY\n"),
      with("lot", std::nan("")),
      with("lot", inf),
      with("lot", 1e19),
      with("lot", "2"),
      with("lot", true),
      with("price", inf),
      with("sl", -inf),
      with("tp", "21000"),
      Json::array({"BUY", "MNQ"}),
  };
  for (const auto& signal : cases) EXPECT_FALSE(nt8_command_line(signal)) << signal.dump();
}

// --- records ----------------------------------------------------------------------------

TEST(Nt8Records, TerminalRecordAndAccountInfoMembersInOrder) {
  const Json answer = json_text::parse(
      R"({"account": "Apex-1", "balance": 50000.5, "equity": 50100, "pnl": -12.5,
          "instrument": "MNQ 03-26", "tick_size": 0.25, "point_value": 20, "last_price": 21000.75,
          "extra": "ignored"})");
  // Half a second past a whole second, which shows in last_seen as .5.
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000500000));
  const Json record = nt8_terminal_record("127.0.0.1", 9093, answer, now);

  EXPECT_EQ(member_names(record),
            (std::vector<std::string>{"id", "install_dir", "files_dir", "pid", "status",
                                      "account_info", "last_seen", "enabled", "nt8_conn"}));
  // The id and files_dir are built from the address and port, and pid holds the port. install_dir
  // carries the account. tick_value is point_value times tick_size, 20 × 0.25 = 5.0. The "extra"
  // member is dropped, and equity 50100 keeps its integer form.
  EXPECT_EQ(
      json_text::line(record),
      R"({"id": "nt8_127.0.0.1_9093", "install_dir": "NinjaTrader 8 (Porta 9093) - Apex-1", )"
      R"("files_dir": "nt8_9093", "pid": 9093, "status": "connected", "account_info": )"
      R"({"balance": 50000.5, "equity": 50100, "account_login": "Apex-1", )"
      R"("account_server": "NinjaTrader", "instrument": "MNQ 03-26", "daily_pnl_today": -12.5, )"
      R"("tick_size": 0.25, "tick_value": 5.0, "last_price": 21000.75}, )"
      R"("last_seen": 1700000000.5, "enabled": true, )"
      R"("nt8_conn": {"ip": "127.0.0.1", "port": 9093}})");
}

TEST(Nt8Records, DefaultsAndTheConnectedTest) {
  struct Case {
    const char* answer;
    const char* status;
    const char* install_dir;
    const char* account_info;
  };
  // A bare balance is connected, with Sim101 as the login and defaults of 0.0, tick_size 0.01 and
  // tick_value 1.0. An account given as empty text makes the record offline with the Desconectado
  // label. Integers 1 and 50 give a tick_value of 50 (1 × 50), and a text balance becomes 0.0. A
  // negative tick_size resets both tick figures even though point_value is 20.
  const Case cases[] = {
      {R"({"balance": 1000.0})", "connected", "NinjaTrader 8 (Porta 9091) - Sim101",
       R"({"balance": 1000.0, "equity": 0.0, "account_login": "Sim101", )"
       R"("account_server": "NinjaTrader", "instrument": "", "daily_pnl_today": 0.0, )"
       R"("tick_size": 0.01, "tick_value": 1.0, "last_price": 0.0})"},
      {R"({"account": "", "tick_size": 0.25})", "offline",
       "NinjaTrader 8 (Porta 9091) - Desconectado",
       R"({"balance": 0.0, "equity": 0.0, "account_login": "", )"
       R"("account_server": "NinjaTrader", "instrument": "", "daily_pnl_today": 0.0, )"
       R"("tick_size": 0.25, "tick_value": 1.0, "last_price": 0.0})"},
      // integer figures keep their kind; non-positive ones fall back
      {R"({"account": "A", "tick_size": 1, "point_value": 50, "balance": "lots"})", "connected",
       "NinjaTrader 8 (Porta 9091) - A",
       R"({"balance": 0.0, "equity": 0.0, "account_login": "A", )"
       R"("account_server": "NinjaTrader", "instrument": "", "daily_pnl_today": 0.0, )"
       R"("tick_size": 1, "tick_value": 50, "last_price": 0.0})"},
      {R"({"account": "A", "tick_size": -0.25, "point_value": 20})", "connected",
       "NinjaTrader 8 (Porta 9091) - A",
       R"({"balance": 0.0, "equity": 0.0, "account_login": "A", )"
       R"("account_server": "NinjaTrader", "instrument": "", "daily_pnl_today": 0.0, )"
       R"("tick_size": 0.01, "tick_value": 1.0, "last_price": 0.0})"},
  };
  for (const auto& c : cases) {
    const Json record =
        nt8_terminal_record("127.0.0.1", 9091, json_text::parse(c.answer), clock::system_now());
    EXPECT_EQ(record["status"], c.status) << c.answer;
    EXPECT_EQ(record["install_dir"], c.install_dir) << c.answer;
    EXPECT_EQ(json_text::line(record["account_info"]), c.account_info) << c.answer;
  }
}

// --- the STATUS probe -------------------------------------------------------------------

TEST(Nt8Probe, OnlyOneJsonObjectCounts) {
  FakeStrategy strategy;
  // Only text that is a single JSON object comes back as that object, with surrounding whitespace
  // or line ends allowed and the text in valid UTF-8. Anything else gives an empty object,
  // including trailing text, a cut-off object and a connection closed without an answer.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"account": "Sim101", "balance": 5.0})", R"({"account": "Sim101", "balance": 5.0})"},
      {" \r\n{\"account\": \"ç\"} \n", R"({"account": "ç"})"},
      {"{}", "{}"},
      {"OK", "{}"},
      {"[1, 2]", "{}"},
      {R"({"account": "A"} trailing)", "{}"},
      {"{\"account\": \"\xff\"}", "{}"},
      {R"({"account": )", "{}"},
      {"", "{}"},  // closed without an answer
  };
  for (const auto& [answer, parsed] : cases) {
    strategy.set_answer(answer);
    EXPECT_EQ(json_text::line(nt8_ping_status("127.0.0.1", strategy.port(), 2s)), parsed) << answer;
  }
  // A held connection is cut off by the 200 ms timeout and also gives an empty object.
  strategy.set_answer(R"({"account": "A"})", /*hang=*/true);
  EXPECT_EQ(nt8_ping_status("127.0.0.1", strategy.port(), 200ms), Json::object());

  // The block destroys the listener, leaving a port with nothing listening. A refused connection
  // and an unparsable address both give an empty object.
  int dead_port;
  {
    FakeStrategy gone;
    dead_port = gone.port();
  }
  EXPECT_EQ(nt8_ping_status("127.0.0.1", dead_port, 2s), Json::object());
  EXPECT_EQ(nt8_ping_status("not an address", 9091, 2s), Json::object());
}

// --- the sweep and the cache ------------------------------------------------------------

class Nt8Sweep : public ::testing::Test {
 protected:
  // Ports base..base+4: the sweep covers the first four; the fifth lies outside the range.
  void SetUp() override {
    // Every listener at first closes STATUS without an answer, so none counts until a test gives
    // it one.
    strategies_ = consecutive_strategies(5);
    base_ = strategies_[0]->port();
    for (auto& s : strategies_) s->set_answer("");
  }

  // The range stops at base + 3, which leaves the fifth listener outside. A 20 ms interval keeps
  // the sweeps coming quickly.
  Nt8Settings settings() const {
    Nt8Settings s;
    s.port_first = base_;
    s.port_last = base_ + 3;
    s.poll_interval = 20ms;
    s.probe_timeout = 1s;
    return s;
  }

  // Waits for a whole sweep that began after this call.
  static void full_sweep(const Nt8Manager& manager) {
    ASSERT_TRUE(manager.wait_for_sweep_after(manager.sweep_count() + 1, 20s));
  }

  std::vector<std::string> ids(Nt8Manager& manager) {
    std::vector<std::string> out;
    for (const auto& record : manager.get_terminals()) {
      out.push_back(record["id"]);
    }
    return out;
  }

  std::string id(int offset) const { return "nt8_127.0.0.1_" + std::to_string(base_ + offset); }

  std::vector<std::unique_ptr<FakeStrategy>> strategies_;
  int base_ = 0;
};

TEST_F(Nt8Sweep, CacheKeepsTheOrderOfArrivalAndDropsSilentPorts) {
  // With these answers the first sweep lists only port 1.
  strategies_[1]->set_answer(R"({"account": "B", "balance": 1.0})");
  strategies_[2]->set_answer("{}");  // an empty object counts as no listener
  strategies_[3].reset();            // nothing listens
  strategies_[4]->set_answer(R"({"account": "outside"})");

  Nt8Manager manager(settings());
  manager.get_terminals();
  // No sweep runs until start_sweep is called.
  EXPECT_FALSE(manager.wait_for_sweep_after(0, 100ms)) << "a listing does not start the sweep";
  manager.start_sweep();
  full_sweep(manager);
  EXPECT_EQ(ids(manager), (std::vector<std::string>{id(1)}));

  // Two newcomers join at the end in port order; a new answer keeps its entry's place.
  strategies_[0]->set_answer(R"({"account": "A"})");
  strategies_[2]->set_answer(R"({"account": ""})");
  strategies_[1]->set_answer(R"({"account": "B", "balance": 2.0})");
  full_sweep(manager);
  auto records = manager.get_terminals();
  ASSERT_EQ(records.size(), 3u);
  // Ports 0 and 2 come after port 1 in port order, and port 1's record takes its new balance in
  // place. Port 2's empty account is listed as offline rather than dropped.
  EXPECT_EQ(ids(manager), (std::vector<std::string>{id(1), id(0), id(2)}));
  EXPECT_EQ(records[0]["account_info"]["balance"], 2.0);
  EXPECT_EQ(records[2]["status"], "offline");
  EXPECT_EQ(records[1]["nt8_conn"], (Json{{"ip", "127.0.0.1"}, {"port", base_}}));

  // A port that falls silent leaves; when it answers again it goes to the end.
  strategies_[1]->set_answer("");
  full_sweep(manager);
  EXPECT_EQ(ids(manager), (std::vector<std::string>{id(0), id(2)}));
  strategies_[1]->set_answer(R"({"account": "B"})");
  full_sweep(manager);
  EXPECT_EQ(ids(manager), (std::vector<std::string>{id(0), id(2), id(1)}));

  EXPECT_EQ(strategies_[4]->probes(), 0) << "a port outside the range is never probed";
}

TEST_F(Nt8Sweep, ConcurrentStartsStartOneSweepThatSurvivesAHangingPort) {
  // Port 0 holds every probe open while port 1 answers. With a 100 ms probe timeout the sweep gets
  // past the held port and lists port 1. Four threads calling start_sweep at once produce one
  // poller, as the single "started" line shows.
  strategies_[0]->set_answer(R"({"account": "A"})", /*hang=*/true);
  strategies_[1]->set_answer(R"({"account": "B"})");
  auto s = settings();
  s.probe_timeout = 100ms;
  LogCapture logs;
  {
    Nt8Manager manager(s);
    std::vector<std::thread> callers;
    callers.reserve(4);
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { manager.start_sweep(); });
    for (auto& t : callers) t.join();
    full_sweep(manager);
    EXPECT_EQ(ids(manager), (std::vector<std::string>{id(1)}));
  }
  EXPECT_EQ(logs.count("[korvane.nt8_manager] INFO: Background NT8 Poller started."), 1);
}

// --- sending ----------------------------------------------------------------------------

TEST(Nt8Dispatch, LinesToOneStrategyArriveInTheOrderGiven) {
  FakeStrategy strategy;
  LogCapture logs;
  Nt8Manager manager;
  std::vector<std::string> expected;
  constexpr int kCount = 60;
  // Sixty signals alternate between a BUY with a price and a CLOSE with lot 0, and each dispatch
  // returns true at once. The fake records one entry per connection, so the test checks that lines
  // on separate connections still arrive in the order given.
  for (int i = 0; i < kCount; ++i) {
    const bool buy = i % 2 == 0;
    const std::string symbol = "MNQ" + std::to_string(i);
    Json signal = model::make_signal(buy ? "BUY" : "CLOSE", symbol, buy ? Json(1.0) : Json(0), 0, 0,
                                     0.0, 0.0);
    if (buy) model::add_signal_price(signal, 21000.25);
    EXPECT_TRUE(manager.dispatch_signal("127.0.0.1", strategy.port(), signal));
    // A CLOSE with an integer lot of 0 still sends quantity 1, no price gives "0.0", and the
    // integer sl and tp of 0 stay "0".
    expected.push_back(buy ? "BUY," + symbol + ",1,21000.25,0,0\n"
                           : "CLOSE," + symbol + ",1,0.0,0,0\n");
  }
  ASSERT_TRUE(strategy.wait_for_lines(kCount));
  EXPECT_EQ(strategy.lines(), expected);

  const std::string sent = "[korvane.nt8_manager] INFO: Ordem NT8 enviada para 127.0.0.1:" +
                           std::to_string(strategy.port()) + " -> ";
  // Logging may lag the arrival of the lines, so the test polls for all sixty. Each logged line
  // leaves out the newline.
  ASSERT_TRUE(eventually([&] { return logs.count(sent) == kCount; })) << logs.all();
  EXPECT_EQ(logs.count(sent + "BUY,MNQ0,1,21000.25,0,0"), 1);
}

// Through the Connector interface: each strategy's record is one lane, and lines submitted
// to two lanes in turn reach each strategy in its own order; the preview is the line sent.
TEST(Nt8Dispatch, EachTerminalRecordIsOneLaneThatKeepsItsOrder) {
  FakeStrategy first, second;
  Nt8Manager manager;
  Connector& connector = manager;
  EXPECT_EQ(connector.kind(), TerminalKind::nt8);
  const struct {
    const FakeStrategy* strategy;
    const char* symbol;
  } submitted[] = {{&first, "MNQ1"}, {&second, "MES1"}, {&first, "MNQ2"},
                   {&first, "MNQ3"}, {&second, "MES2"}, {&second, "MES3"}};
  std::vector<std::string> to_first, to_second;
  for (const auto& s : submitted) {
    // These records come from empty answers, so their status is offline, yet submit still sends
    // through them. The preview is compared with exactly what each strategy received.
    const Json record =
        nt8_terminal_record("127.0.0.1", s.strategy->port(), Json::object(), clock::system_now());
    const Signal signal = model::make_signal("BUY", s.symbol, 1.0, 0, 0, 0.0, 0.0);
    EXPECT_EQ(connector.submit(record, signal, {}), Handover::sent);
    (s.strategy == &first ? to_first : to_second).push_back(connector.preview_text(signal));
  }
  ASSERT_TRUE(first.wait_for_lines(3));
  ASSERT_TRUE(second.wait_for_lines(3));
  EXPECT_EQ(first.lines(), to_first);
  EXPECT_EQ(second.lines(), to_second);
  // Nothing is held back on either lane, so drain drops nothing and no write is left waiting.
  EXPECT_EQ(connector.drain(std::chrono::steady_clock::now() + 5s), 0u);
  EXPECT_EQ(connector.waiting(), 0u);
}

TEST(Nt8Dispatch, RefusedConnectionAndUnsendableSignal) {
  int dead_port;
  {
    FakeStrategy gone;
    dead_port = gone.port();
  }
  FakeStrategy strategy;
  LogCapture logs;
  Nt8Manager manager;

  // The caller is told true at once; the warning follows on the sender thread.
  EXPECT_TRUE(manager.dispatch_signal("127.0.0.1", dead_port,
                                      model::make_signal("BUY", "MNQ", 1.0, 0, 0, 0.0, 0.0)));
  const std::string refused =
      "[korvane.nt8_manager] WARNING: NT8 recusa conexao. Estrategia KorvaneSocketListener "
      "ativa em 127.0.0.1:" +
      std::to_string(dead_port) + "?";
  EXPECT_TRUE(eventually([&] { return logs.count(refused) == 1; })) << logs.all();

  // A symbol that would forge a second order never reaches the wire.
  EXPECT_FALSE(manager.dispatch_signal(
      "127.0.0.1", strategy.port(), model::make_signal("BUY", "MNQ\nCLOSE", 1.0, 0, 0, 0.0, 0.0)));
  // Like the command-line refusals above, this symbol is refused: false comes back at once with
  // one error line naming the address.
  EXPECT_EQ(logs.count("[korvane.nt8_manager] ERROR: Erro ao enviar socket NT8 (127.0.0.1:" +
                       std::to_string(strategy.port()) + "): "),
            1);
  // A later valid signal still goes through. A lot of 2.0 gives 2, no price gives "0.0", and sl
  // and tp stay "0".
  EXPECT_TRUE(manager.dispatch_signal("127.0.0.1", strategy.port(),
                                      model::make_signal("SELL", "MNQ", 2.0, 0, 0, 0.0, 0.0)));
  ASSERT_TRUE(strategy.wait_for_lines(1));
  EXPECT_EQ(strategy.lines(), (std::vector<std::string>{"SELL,MNQ,2,0.0,0,0\n"}));
}

}  // namespace
}  // namespace korvane
