#include "platform/https_client.hpp"

#include "platform/https_client_rules.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <mutex>
#include <thread>

namespace korvane::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback HTTP/1.1 listener: each request's head is recorded and answered with what
// `answer` gives for its target ("" keeps the connection open and silent).
class LoopbackServer {
 public:
  using Answer = std::function<std::string(const std::string& target)>;
  // Binding port 0 lets the system pick a free port, which is read back into `port_` before the
  // serving thread starts.
  explicit LoopbackServer(Answer answer) : answer_(std::move(answer)), acceptor_(io_) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    boost::system::error_code ignored;
    // A blocked accept is not woken by closing the acceptor: a last connection ends it.
    stopping_ = true;
    tcp::socket wake(io_);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
    {
      std::lock_guard lock(mutex_);
      // Closing the connections held open by silent answers releases them before the join.
      for (auto& socket : open_) socket->close(ignored);
    }
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

  // Builds a complete response that closes the connection. Each header in `extra` must end with
  // CRLF, because the blank line is added after it.
  static std::string reply(int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
           extra + "\r\n" + body;
  }

 private:
  // Handles one connection at a time and reads one request head per connection, up to the first
  // blank line.
  void serve() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      // The check comes after `accept` because the destructor's wake-up connection is what
      // unblocks it.
      if (ec || stopping_) return;
      asio::streambuf buffer;
      asio::read_until(*socket, buffer, "\r\n\r\n", ec);
      // A connection that closes before sending a full head is dropped without being recorded.
      if (ec) continue;
      std::string head(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
      // Takes the text between the first and second spaces of the request line. For example, "GET
      // /rest/v2/accounts HTTP/1.1" gives "/rest/v2/accounts".
      const auto target =
          head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      const std::string out = answer_(target);
      if (out.empty()) {
        std::lock_guard lock(mutex_);
        open_.push_back(socket);  // hangs until the server is destroyed
        continue;
      }
      asio::write(*socket, asio::buffer(out), ec);
      // After the shutdown, the shared socket is released at the end of the iteration, which
      // closes it.
      socket->shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  Answer answer_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  // Holds sockets that get no answer, so the client sees neither data nor end of stream and has to
  // time out.
  std::vector<std::shared_ptr<tcp::socket>> open_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Builds a request for `url` that keeps every other field at its default.
HttpsRequest to(std::string url) {
  HttpsRequest request;
  request.url = std::move(url);
  return request;
}

TEST(HttpsClient, SendsTheHeadersAndReturnsStatusAndBody) {
  // A 404 still returns its body with an empty error, so a non-2xx status is not reported as a
  // failure.
  LoopbackServer server([](const std::string&) { return LoopbackServer::reply(404, "{\"x\":1}"); });
  auto request = to(server.url("/rest/v2/accounts"));
  request.headers = {{"Cookie", "sessionid=abc"}, {"Origin", "https://o"}};
  const auto got = https_get(request);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, "{\"x\":1}");
  // The server answered with `Connection: close`, so exactly one request head is expected.
  ASSERT_EQ(server.heads().size(), 1u);
  const auto head = server.heads()[0];
  EXPECT_TRUE(head.starts_with("GET /rest/v2/accounts HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Cookie: sessionid=abc\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Origin: https://o\r\n"), std::string::npos) << head;
}

TEST(HttpsClient, RedirectsAreFollowedOnlyAsTheRuleSays) {
  LoopbackServer other([](const std::string&) { return LoopbackServer::reply(200, "other"); });
  const std::string to_http = other.url("/x");
  // "/relative" answers 200. "/to-relative" redirects with a relative Location on the same host.
  // Any other target redirects to the second server's plain http URL.
  LoopbackServer server([&](const std::string& target) {
    if (target == "/relative") return LoopbackServer::reply(200, "same host");
    if (target == "/to-relative") return LoopbackServer::reply(302, "", "Location: /relative\r\n");
    return LoopbackServer::reply(302, "moved", "Location: " + to_http + "\r\n");
  });
  // No redirect: the first answer is the answer, nothing reaches the other host.
  auto request = to(server.url("/a"));
  request.headers = {{"Cookie", "sessionid=s"}};
  // With the default redirect rule, the 302 and its body are returned as they are.
  auto got = https_get(request);
  EXPECT_EQ(got.status, 302);
  EXPECT_EQ(got.body, "moved");
  // https only: a redirect to plain http is not followed either.
  request.redirects = RedirectRule::https_only;
  EXPECT_EQ(https_get(request).status, 302);
  request.url = server.url("/to-relative");
  got = https_get(request);
  EXPECT_EQ(got.status, 302);  // the resolved address is http as well
  // The second server received no request at all, so the cookie set above never left the first
  // host.
  EXPECT_TRUE(other.heads().empty());
}

TEST(HttpsClient, ASilentServerTimesOut) {
  // An empty answer leaves the connection open and silent.
  LoopbackServer silent([](const std::string&) { return std::string(); });
  const auto start = std::chrono::steady_clock::now();
  auto request = to(silent.url("/hang"));
  request.timeout = 300ms;
  const auto got = https_get(request);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.error, "timed out");
  // The bound is far above the 300 ms timeout, which only shows that the timeout ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HttpsClient, BodiesBeyondTheLimitAreRefused) {
  LoopbackServer large(
      [](const std::string&) { return LoopbackServer::reply(200, std::string(5000, 'x')); });
  auto request = to(large.url("/"));
  // The 5000-byte body is over the 1000-byte limit, so the call fails with status 0. With the
  // limit at exactly 5000, the same body is accepted, which shows the limit is inclusive.
  request.max_body_bytes = 1000;
  const auto got = https_get(request);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.error, "the answer's body exceeds 1000 bytes");
  request.max_body_bytes = 5000;
  EXPECT_EQ(https_get(request).body.size(), 5000u);
}

TEST(HttpsClient, UnreachableAndInsecureAddressesGiveErrors) {
  std::string closed_url;
  {
    // Destroying the server in this scope frees its port, so the saved URL points at a port where
    // nothing listens any more.
    LoopbackServer gone([](const std::string&) { return std::string(); });
    closed_url = gone.url("/");
  }
  auto got = https_get(to(closed_url));  // nothing listens there any more
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.error, "");

  // A plain http address that is not loopback is refused by policy with a fixed message, not by a
  // network error.
  got = https_get(to("http://192.0.2.1/"));
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.error, "refused: only https, or http to a loopback address");
}

TEST(HttpsClient, SecureOrLoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"https://www.tradingview.com/trading", true},
      {"HTTPS://example.com", true},
      {"http://127.0.0.1:8080/trading", true},
      {"http://localhost/x", true},
      {"http://[::1]:9/x", true},
      {"http://www.tradingview.com/trading", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://127.0.0.1@evil.example/x", false},
      {"http://evil.example#@127.0.0.1/", false},
      {"http://user@evil.example/?h=127.0.0.1", false},
      {"http://evil.example\\@127.0.0.1/", false},
      {"http://127.0.0.1\\x", true},
      {"ftp://127.0.0.1/x", false},
      {"www.tradingview.com", false},
      {"", false},
  };
  for (const auto& [url, expected] : cases)
    EXPECT_EQ(is_secure_or_loopback_url(url), expected) << url;
}

// Behind a company's proxy the update check must reach the internet the way the browser does;
// the loopback addresses of the tests and of the local services never go through a proxy.
TEST(HttpsClient, ProxyStepsFollowTheUsersSettings) {
  using enum ProxyStep;
  // No auto-detect, no script, no named proxy, no bypass.
  const UserProxySettings none{};
  const UserProxySettings detect{
      .auto_detect = true, .auto_config_url = {}, .proxy = {}, .bypass = {}};
  const UserProxySettings script{.auto_detect = false,
                                 .auto_config_url = "http://wpad.corp/proxy.pac",
                                 .proxy = {},
                                 .bypass = {}};
  const UserProxySettings named{
      .auto_detect = false, .auto_config_url = {}, .proxy = "proxy.corp:3128", .bypass = "<local>"};
  // Auto-detect turned on together with a named proxy, to show which comes first.
  const UserProxySettings both{
      .auto_detect = true, .auto_config_url = {}, .proxy = "proxy.corp:3128", .bypass = {}};
  const std::string remote = "https://updates.korvane.app/version.json";
  struct Case {
    std::string url;
    // `std::nullopt` stands for settings that are not available at all.
    std::optional<UserProxySettings> user;
    std::vector<ProxyStep> steps;
  };
  // Loopback URLs always go direct, whatever the settings. For remote URLs the list always ends
  // with `automatic`, then `machine_default`. `auto_proxy` comes first when auto-detect or a
  // script URL is set, and `user_proxy` follows it when a proxy is named. Missing settings plan
  // the same steps as empty ones.
  const Case cases[] = {
      {"http://127.0.0.1:8080/version.json", detect, {direct}},
      {"http://localhost/x", named, {direct}},
      {"http://[::1]:9/x", both, {direct}},
      {remote, none, {automatic, machine_default}},
      {remote, std::nullopt, {automatic, machine_default}},
      {remote, detect, {auto_proxy, automatic, machine_default}},
      {remote, script, {auto_proxy, automatic, machine_default}},
      {remote, named, {user_proxy, automatic, machine_default}},
      // The automatic settings override a named proxy, as in the browser.
      {remote, both, {auto_proxy, user_proxy, automatic, machine_default}},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_steps(c.url, c.user), c.steps) << c.url;
}

}  // namespace
}  // namespace korvane::platform
