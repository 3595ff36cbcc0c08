/*
 * Tests CdpInjector against FakeCdpPeer, a loopback server that lists targets over GET /json and
 * records every WebSocket command per session. Once a set number of commands has arrived in a
 * session, the peer replays a scripted list of event messages. RecordingDecoder turns each decoder
 * callback into one line of text, so a test can compare the exact sequence the injector handed
 * over. Fixture builds the peer, the decoder, an event stream and a temporary directory for the
 * monitor script, then starts the injector on the peer's port. The tests cover command texts and
 * ids, traffic filtering and logging, reattaching, refused debugger addresses, several chart
 * pages, the state without a debugging port, and status and heartbeat.
 */
#include "tradingview/cdp_injector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <thread>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace korvane::tradingview {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using testing_support::LogCapture;

// A script entry with this text makes the peer close the WebSocket instead of sending a message.
constexpr const char* kClose = "<close>";

// A loopback CDP endpoint that records what the session sends. GET /json lists `targets`
// (with "{port}" replaced by its own port); a WebSocket gets `script` once the session's
// `script_after`-th command has come, and getRequestPostData is answered with `post_data`.
class FakeCdpPeer {
 public:
  Json targets;
  std::vector<std::string> script;
  // The default of 2 matches the two enable commands a session sends when there is no monitor
  // script.
  int script_after = 2;
  std::string post_data;

  // Port 0 lets the system pick a free port, which is then read back for the "{port}"
  // placeholders.
  FakeCdpPeer() : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~FakeCdpPeer() {
    stopping_ = true;
    beast::error_code ignored;
    {
      // Connecting once makes the blocking accept return, so accept_loop sees stopping_ and exits.
      tcp::socket wake(io_);  // a blocking accept does not notice a close
      wake.connect(acceptor_.local_endpoint(), ignored);
    }
    accept_thread_.join();  // before the close: the acceptor is not shared across threads
    acceptor_.close(ignored);
    {
      std::lock_guard lock(mutex_);
      // Shutting the sockets down makes a blocked read in each serving thread fail, so the joins
      // below can finish.
      for (auto* socket : open_) socket->shutdown(tcp::socket::shutdown_both, ignored);
    }
    for (auto& t : connections_) t.join();
  }
  int port() const { return port_; }

  // The commands received on the `n`-th WebSocket (0 first), once there are `count`.
  std::vector<std::string> commands(std::size_t n, std::size_t count) {
    std::unique_lock lock(mutex_);
    // Waits at most 10 s and returns whatever was recorded, possibly fewer than `count`, so a
    // comparison fails instead of hanging.
    changed_.wait_for(lock, 10s,
                      [&] { return sessions_.size() > n && sessions_[n].size() >= count; });
    return sessions_.size() > n ? sessions_[n] : std::vector<std::string>();
  }
  std::size_t session_count() {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      // This also catches the destructor's wake-up connection, which must not be served.
      if (ec || stopping_) return;
      // Each connection gets its own thread that owns the moved socket; only the accept thread and
      // the destructor (after the join) touch connections_.
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(s); });
    }
  }

  void serve(tcp::socket& socket) {
    {
      std::lock_guard lock(mutex_);
      open_.push_back(&socket);
    }
    try {
      beast::flat_buffer buffer;
      bhttp::request<bhttp::string_body> request;
      bhttp::read(socket, buffer, request);
      if (websocket::is_upgrade(request)) {
        websocket(socket, request);
      } else {
        auto text = json_text::line(targets);
        // Every placeholder is replaced; 6 is the length of "{port}".
        for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}"))
          text.replace(at, 6, std::to_string(port_));
        // 11 is Beast's encoding of HTTP/1.1.
        bhttp::response<bhttp::string_body> response{bhttp::status::ok, 11};
        response.body() = text;
        response.prepare_payload();
        bhttp::write(socket, response);
      }
    } catch (const std::exception&) {
    }
    // Reached on a normal end and on any exception, such as the socket being shut down by the
    // destructor.
    forget(socket);
  }

  // The destructor shuts down the sockets still listed, under the lock: a socket this thread is
  // about to close leaves the list first.
  void forget(tcp::socket& socket) {
    std::lock_guard lock(mutex_);
    std::erase(open_, &socket);
  }

  void websocket(tcp::socket& socket, const bhttp::request<bhttp::string_body>& request) {
    websocket::stream<tcp::socket&> ws(socket);
    ws.accept(request);
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      // Sessions are numbered in upgrade order, which is the `n` that commands() takes.
      index = sessions_.size();
      sessions_.emplace_back();
    }
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      const auto text = beast::buffers_to_string(buffer.data());
      const auto command = json_text::parse(text);
      std::size_t count = 0;
      {
        std::lock_guard lock(mutex_);
        sessions_[index].push_back(text);
        count = sessions_[index].size();
        // Notifying under the lock wakes any commands() call waiting for this session.
        changed_.notify_all();
      }
      ws.text(true);
      if (command["method"] == "Network.getRequestPostData") {
        // The reply echoes the command's id so the injector can match it to its request.
        ws.write(net::buffer(
            json_text::line({{"id", command["id"]}, {"result", {{"postData", post_data}}}})));
      }
      // The test is for equality, so the script is sent only once, directly after the
      // script_after-th command; for example, with a monitor script the fourth command triggers
      // it.
      if (count == static_cast<std::size_t>(script_after)) {
        for (const auto& message : script) {
          if (message == kClose) {
            // The socket leaves the list before it closes, so the destructor never shuts down a
            // socket this thread is closing.
            forget(socket);
            ws.close(websocket::close_code::normal);
            return;
          }
          ws.write(net::buffer(message));
        }
      }
    }
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<tcp::socket*> open_;
  std::vector<std::vector<std::string>> sessions_;
};

// Records every hand-over as one text; "throw" in a payload makes it fail.
class RecordingDecoder final : public TrafficDecoder {
 public:
  void websocket_payload(std::string_view payload, FrameDirection direction) override {
    // Lets a test check that a decoder failure is logged and does not end the session.
    if (payload == "throw") throw std::runtime_error("decoder failed");
    add(std::string(direction == FrameDirection::received ? "RECV " : "SENT ") +
        std::string(payload));
  }
  void http_post(const CapturedPost& post) override {
    add("POST " + post.request_id + " " + post.url + " " + post.body);
  }
  void http_response(std::string_view id, int status) override {
    add("RESPONSE " + std::string(id) + " " + std::to_string(status));
  }
  void http_failed(std::string_view id, std::string_view error) override {
    add("FAILED " + std::string(id) + " " + std::string(error));
  }
  std::vector<std::string> wait(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Waits at most 10 s and returns the calls so far, whatever their number.
    changed_.wait_for(lock, 10s, [&] { return calls_.size() >= count; });
    return calls_;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// A single chart page whose debugger URL points back at the peer once "{port}" is replaced.
Json chart_targets() {
  return Json::array(
      {{{"type", "page"},
        {"url", "https://www.tradingview.com/chart/AbC/"},
        {"title", "BTCUSD — TradingView"},
        {"id", "PAGE0123456789"},
        {"webSocketDebuggerUrl", "ws://127.0.0.1:{port}/devtools/page/PAGE0123456789"}}});
}

std::string event(const std::string& method, const Json& params) {
  return json_text::line({{"method", method}, {"params", params}});
}

Json request_event(const std::string& id, const std::string& url, const std::string& method,
                   const Json& extra = Json::object()) {
  Json request = {{"url", url}, {"method", method}};
  // `extra` adds fields such as postData or hasPostData to the request object.
  request.update(extra);
  return {{"requestId", id}, {"request", request}};
}

struct Fixture {
  testing_support::TempDir dir;
  FakeCdpPeer peer;
  RecordingDecoder decoder;
  EventStream events;
  std::unique_ptr<CdpInjector> injector;

  void start() {
    // The monitor script path is in the temporary directory, but the file exists only when a test
    // writes it; the 100 ms poll keeps reattaching quick.
    injector = std::make_unique<CdpInjector>(
        CdpSettings{.port = peer.port(),
                    .monitor_script = dir.path() / "monitor_script.js",
                    .poll_interval = 100ms},
        decoder, events);
    injector->start();
  }
};

TEST(CdpInjector, CommandTextsAndIdsWithoutAndWithTheMonitorScript) {
  {
    // No monitor script file exists here, so a session sends only the two enable commands,
    // numbered from 1.
    Fixture f;
    f.peer.targets = chart_targets();
    f.start();
    EXPECT_EQ(f.peer.commands(0, 2),
              (std::vector<std::string>{R"({"id": 1, "method": "Network.enable"})",
                                        R"({"id": 2, "method": "Page.enable"})"}));
  }
  Fixture f;
  f.peer.targets = chart_targets();
  // With a script, the session sends evaluate and addScriptToEvaluateOnNewDocument after the
  // enables. The peer's loadEventFired after the fourth command then brings a fifth command, which
  // evaluates the script again.
  f.peer.script_after = 4;
  f.peer.script = {event("Page.loadEventFired", {{"timestamp", 1.5}})};
  std::ofstream(f.dir.path() / "monitor_script.js", std::ios::binary) << "badge(\"é\");\n";
  f.start();
  const std::string evaluate =
      R"("params": {"expression": "badge(\"\u00e9\");\n", "awaitPromise": false, )"
      R"("returnByValue": false}})";
  EXPECT_EQ(f.peer.commands(0, 5),
            (std::vector<std::string>{
                R"({"id": 1, "method": "Network.enable"})", R"({"id": 2, "method": "Page.enable"})",
                R"({"id": 3, "method": "Runtime.evaluate", )" + evaluate,
                std::string(R"({"id": 4, "method": "Page.addScriptToEvaluateOnNewDocument", )") +
                    R"("params": {"source": "badge(\"\u00e9\");\n"}})",
                R"({"id": 5, "method": "Runtime.evaluate", )" + evaluate}));
  const auto status = f.injector->get_status();
  EXPECT_TRUE(status.connected);
  EXPECT_TRUE(status.injected);
  EXPECT_EQ(status.page_title, "BTCUSD — TradingView");
}

TEST(CdpInjector, HandsTheTrafficOverAndSurvivesBadMessages) {
  LogCapture log("korvane.cdp_injector");
  Fixture f;
  f.peer.targets = chart_targets();
  f.peer.post_data = R"({"symbol": "ETH", "side": "sell"})";
  // The order tests resilience first, with invalid JSON and a decoder that throws, then frames in
  // both directions, then requests the injector should and should not hand over.
  f.peer.script = {
      "<not json>",
      event("Network.webSocketFrameReceived", {{"response", {{"payloadData", "throw"}}}}),
      event("Network.webSocketFrameReceived", {{"response", {{"payloadData", "~m~2~m~{}"}}}}),
      event("Network.webSocketFrameSent", {{"response", {{"payloadData", "~m~1~m~x"}}}}),
      // Not handed over: a GET, a POST whose only trade word is in the host, an empty body.
      event("Network.requestWillBeSent",
            request_event("g", "https://www.tradingview.com/trading/orders", "GET")),
      event("Network.requestWillBeSent",
            request_event("h", "https://papertrading.tradingview.com/chart", "POST",
                          {{"postData", "{}"}})),
      event("Network.requestWillBeSent",
            request_event("e", "https://www.tradingview.com/trading/place", "POST")),
      event("Network.requestWillBeSent",
            request_event("1.1", "https://www.tradingview.com/trading/place?token=SECRET1", "POST",
                          {{"postData", R"({"symbol": "BTC", "session": "SECRET2"})"}})),
      event("Network.responseReceived", {{"requestId", "g"}, {"response", {{"status", 200}}}}),
      event("Network.responseReceived", {{"requestId", "1.1"}, {"response", {{"status", 200}}}}),
      // The body left out of the event is fetched; its outcome waits for it.
      event("Network.requestWillBeSent",
            request_event("2.2", "https://www.tradingview.com/trading/place", "POST",
                          {{"hasPostData", true}})),
      event("Network.loadingFailed", {{"requestId", "2.2"}, {"errorText", "net::ERR_FAILED"}}),
  };
  f.start();
  // Six calls are expected: two frames, POST 1.1 and its response, then POST 2.2 with the fetched
  // body and its failure. The response for "g" is dropped because its request was never handed
  // over.
  const auto calls = f.decoder.wait(6);
  EXPECT_EQ(
      calls,
      (std::vector<std::string>{
          "RECV ~m~2~m~{}", "SENT ~m~1~m~x",
          R"(POST 1.1 https://www.tradingview.com/trading/place?token=SECRET1 {"symbol": "BTC", "session": "SECRET2"})",
          "RESPONSE 1.1 200",
          R"(POST 2.2 https://www.tradingview.com/trading/place {"symbol": "ETH", "side": "sell"})",
          "FAILED 2.2 net::ERR_FAILED"}));
  // After the two enables, the third command fetches the body for 2.2.
  EXPECT_EQ(f.peer.commands(0, 3).at(2),
            R"({"id": 3, "method": "Network.getRequestPostData", "params": {"requestId": "2.2"}})");
  EXPECT_EQ(f.peer.session_count(), 1U);  // nothing above ended the session
  // The invalid JSON and the decoder failure are each logged once as warnings.
  EXPECT_EQ(log.count("WARNING: CDP event error: invalid JSON at line 1, column 1"), 1);
  EXPECT_EQ(log.count("WARNING: CDP event error: decoder failed"), 1);
  // The requests e, 1.1 and 2.2 all post to this address, so the line is expected three times,
  // including for the request with no body that is not handed over.
  EXPECT_EQ(log.count("INFO: 🌐 HTTP POST: https://www.tradingview.com/trading/place"), 3);
  // Bodies are logged twice, but never at INFO level.
  EXPECT_EQ(log.count("📦 Body: "), 2);
  EXPECT_EQ(log.count("INFO: 📦"), 0);
  // Neither the query value nor the body values may reach the log.
  EXPECT_EQ(log.all().find("SECRET"), std::string::npos);
}

TEST(CdpInjector, AttachesAgainWithNewIdsAfterTheConnectionCloses) {
  LogCapture log("korvane.cdp_injector");
  Fixture f;
  f.peer.targets = chart_targets();
  // Every session is closed after its second command; the injector attaches again on a later poll,
  // and the second session's ids start again at 1.
  f.peer.script = {kClose};
  f.start();
  EXPECT_EQ(f.peer.commands(1, 1).at(0), R"({"id": 1, "method": "Network.enable"})");
  // At least once, because each new session is also closed and reattached.
  EXPECT_GE(log.count("INFO: 🔄 CDP session closed for target PAGE01234567"), 1);
}

TEST(CdpInjector, RefusesADebuggerAddressOffTheLoopbackPort) {
  LogCapture log("korvane.cdp_injector");
  Fixture f;
  f.peer.targets = chart_targets();
  // Port 1 is not the peer's port, so the injector must refuse this target.
  f.peer.targets[0]["webSocketDebuggerUrl"] = "ws://127.0.0.1:1/devtools/page/PAGE0123456789";
  f.start();
  // About five poll intervals pass; the expected count is still one warning, no session and no
  // connection.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log.count("WARNING: ⚠️ CDP target refused"), 1);
  EXPECT_EQ(f.peer.session_count(), 0U);
  EXPECT_FALSE(f.injector->get_status().connected);
}

TEST(CdpInjector, AttachesToEveryChartPageAndListsThemWithTheAccountsSeen) {
  Fixture f;
  f.peer.targets = chart_targets();
  auto second = f.peer.targets[0];
  second["id"] = "PAGE9876543210";
  second["title"] = "ETHUSD — TradingView";
  second["webSocketDebuggerUrl"] = "ws://127.0.0.1:{port}/devtools/page/PAGE9876543210";
  f.peer.targets.push_back(second);
  // A page that is not a chart and has no debugger URL, so it is not attached.
  f.peer.targets.push_back({{"type", "page"}, {"url", "https://www.tradingview.com/markets/"}});
  // Built by hand to supply accounts_seen; no monitor script is set.
  f.injector = std::make_unique<CdpInjector>(
      CdpSettings{.port = f.peer.port(),
                  .poll_interval = 100ms,
                  .accounts_seen = [] { return std::vector<std::string>{"A-1"}; }},
      f.decoder, f.events);
  f.injector->start();
  // Waits for the second session's first command, meaning both chart pages are attached.
  EXPECT_EQ(f.peer.commands(1, 1).size(), 1U);
  // The page list fills as sessions attach, so it is polled for up to about 2 s.
  for (int i = 0; i < 100 && f.injector->get_status().pages.size() < 2; ++i)
    std::this_thread::sleep_for(20ms);
  const auto status = f.injector->get_status();
  EXPECT_EQ(status.pages,
            (std::vector<std::string>{"BTCUSD — TradingView", "ETHUSD — TradingView"}));
  EXPECT_EQ(status.accounts, std::vector<std::string>{"A-1"});
  EXPECT_EQ(f.peer.session_count(), 2U);  // the markets page is no chart: not attached
}

TEST(CdpInjector, TradingViewWithoutTheDebuggingPortIsToldOnce) {
  LogCapture log("korvane.cdp_injector");
  int closed_port = 0;
  {
    // The acceptor is destroyed at the end of the block, leaving a port on which nothing listens,
    // so connections to it fail.
    net::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }
  std::atomic<bool> running{true};
  std::atomic<int> asked{0};
  EventStream events;
  RecordingDecoder decoder;
  CdpInjector injector({.port = closed_port,
                        .poll_interval = 20ms,
                        .runs_without_port =
                            [&] {
                              ++asked;
                              return running.load();
                            }},
                       decoder, events);
  injector.start();
  // Waits for five asks; the expected count is still exactly one warning across them.
  for (int i = 0; i < 500 && asked < 5; ++i) std::this_thread::sleep_for(10ms);
  auto status = injector.get_status();
  EXPECT_TRUE(status.without_debug_port);
  EXPECT_EQ(status.error, "TradingView aberto sem porta de depuração");
  EXPECT_EQ(
      log.count("WARNING: ⚠️ TradingView Desktop está aberto sem a porta de depuração"), 1);

  // When the callback turns false, the flag must clear and the status must return to the waiting
  // message.
  running = false;  // closed: the capture waits for it again
  for (int i = 0; i < 500 && injector.get_status().without_debug_port; ++i)
    std::this_thread::sleep_for(10ms);
  status = injector.get_status();
  EXPECT_FALSE(status.without_debug_port);
  EXPECT_EQ(status.error, "Aguardando TradingView Desktop (abra com start.bat)");
}

TEST(CdpInjector, StatusWhileWaitingAndHeartbeat) {
  Fixture f;
  // Only a page that is not TradingView, so the status reports that no page was found.
  f.peer.targets = Json::array({{{"type", "page"}, {"url", "https://example.com/"}}});
  f.start();
  for (int i = 0; i < 100 && f.injector->get_status().error.empty(); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.injector->get_status().error, "Nenhuma página TradingView encontrada");

  // A heartbeat object gains "positions": 0 when it lacks it, and a value that is not an object
  // resets it to ts 0 and positions 0.
  f.injector->update_heartbeat({{"ts", 1.5}});
  EXPECT_EQ(json_text::line(f.injector->get_heartbeat()), R"({"ts": 1.5, "positions": 0})");
  f.injector->update_heartbeat("not an object");
  EXPECT_EQ(json_text::line(f.injector->get_heartbeat()), R"({"ts": 0, "positions": 0})");
}

}  // namespace
}  // namespace korvane::tradingview
