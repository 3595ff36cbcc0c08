#include "core/request_guard.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace korvane {
namespace {

const std::pair<std::string, std::string> kMark{"X-Korvane-Request", "1"};

struct GuardCase {
  const char* method;
  const char* path;
  bool loopback;
  http::Headers headers;
  bool refused;
  const char* body = "";
};

http::Request make(const GuardCase& c) {
  http::Request request;
  request.method = c.method;
  request.path = c.path;
  request.peer_loopback = c.loopback;
  request.body = c.body;
  request.headers = {{"Host", "127.0.0.1:5555"}};
  for (const auto& [name, value] : c.headers) {
    if (name == "Host") {
      request.headers[0].second = value;
    } else {
      request.headers.emplace_back(name, value);
    }
  }
  return request;
}

TEST(RequestGuard, OnlyLocalSameOriginRequestsReachTheRoutesButTheWebhook) {
  const GuardCase cases[] = {
      {"GET", "/api/logs", true, {}, false},
      {"GET", "/", false, {}, true},
      {"GET", "/api/logs", true, {{"x-forwarded-for", "10.0.0.9"}}, true},
      {"GET", "/api/logs", true, {{"Forwarded", "for=10.0.0.9"}}, true},
      {"GET", "/api/logs", true, {{"X-Real-IP", "10.0.0.9"}}, true},
      {"GET", "/api/logs", true, {{"CF-Connecting-IP", "10.0.0.9"}}, true},
      {"GET", "/api/logs", true, {{"true-client-ip", "10.0.0.9"}}, true},
      {"GET", "/api/logs", true, {{"X-Forwarded-Host", "me.example"}}, true},
      {"GET", "/api/logs", true, {{"Host", "localhost:5555"}}, false},
      {"GET", "/api/logs", true, {{"Host", "[::1]:5555"}}, false},
      {"GET", "/api/logs", true, {{"Host", "localhost"}}, true},
      {"GET", "/api/logs", true, {{"Host", "127.0.0.1:5556"}}, true},
      {"GET", "/api/logs", true, {{"Host", "rebind.example:5555"}}, true},
      {"GET", "/api/logs", true, {{"Origin", "http://evil.example"}}, false},
      {"POST", "/api/close_all", true, {{"Origin", "http://evil.example"}, kMark}, true},
      {"POST", "/api/close_all", true, {{"Origin", "http://127.0.0.1:5555"}, kMark}, false},
      {"POST",
       "/api/close_all",
       true,
       {{"Origin", "http://127.0.0.1:5555.evil.example"}, kMark},
       true},
      {"DELETE", "//api//x", true, {{"Origin", "null"}, kMark}, true},
      {"POST", "/api/close_all", true, {kMark}, false},
      {"POST", "/api/cdp_heartbeat", true, {{"Origin", "https://www.tradingview.com"}}, false},
      {"POST", "/not-api", true, {{"Origin", "http://evil.example"}}, false},
      {"POST", "/webhook", false, {{"Host", "me.example"}, {"X-Forwarded-For", "1.2.3.4"}}, false},
      {"GET", "/webhook", false, {}, true},
  };
  for (const auto& c : cases) {
    const auto answer = check_request(make(c), 5555);
    EXPECT_EQ(answer.has_value(), c.refused) << c.method << " " << c.path;
    if (answer) {
      EXPECT_EQ(answer->status, 403);
    }
  }
}

// What a form or a simple cross-site request cannot send: the dashboard's own mark, and a JSON
// body (a form posts text/plain, urlencoded or multipart).
TEST(RequestGuard, StateChangesNeedTheDashboardHeaderAndAJsonBody) {
  const std::pair<std::string, std::string> json{"Content-Type", "application/json; charset=utf-8"};
  const std::pair<std::string, std::string> text{"Content-Type", "text/plain"};
  const std::pair<std::string, std::string> form{"Content-Type", "multipart/form-data; boundary=x"};
  const GuardCase cases[] = {
      {"POST", "/api/pause", true, {json}, true, R"({"paused":true})"},
      {"POST", "/api/pause", true, {{"X-Korvane-Request", "true"}, json}, true, "{}"},
      {"POST", "/api/pause", true, {kMark, text}, true, R"({"paused":true})"},
      {"POST", "/api/pause", true, {kMark}, true, R"({"paused":true})"},
      {"POST", "/api/pause", true, {kMark, json}, false, R"({"paused":true})"},
      {"PUT", "/api/config", true, {kMark, json}, false, "{}"},
      {"DELETE", "/api/x", true, {}, true},
      {"POST", "/api/logout", true, {kMark}, false},
      {"POST", "/api/config/import", true, {kMark, form}, false, "--x--"},
      {"POST", "/api/config/import", true, {kMark, json}, true, "{}"},
      {"POST", "/api/config", true, {kMark, form}, true, "--x--"},
      {"POST", "/api/cdp_heartbeat", true, {text}, false, "{}"},
      {"GET", "/api/config", true, {}, false},
      {"POST", "/webhook", true, {text}, false, "{}"},
  };
  for (const auto& c : cases) {
    testing_support::LogCapture log("korvane.server");
    const auto answer = check_request(make(c), 5555);
    EXPECT_EQ(answer.has_value(), c.refused) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(log.messages(logging::Level::warning).size(), c.refused ? 1U : 0U) << c.path;
  }
}

TEST(RequestGuard, BrowserWebhooksAreRefusedOnlyWhileNoSecretIsSet) {
  const struct {
    http::Headers headers;
    bool secret_set;
    bool refused;
  } cases[] = {
      {{{"Origin", "https://evil.example"}}, false, true},
      {{{"Origin", "null"}}, false, true},
      {{{"sec-fetch-site", "cross-site"}}, false, true},
      {{{"Sec-Fetch-Mode", "no-cors"}}, false, true},
      {{{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, true, false},
      {{{"Referer", "https://evil.example/page"}}, false, false},
      {{{"User-Agent", "Go-http-client/1.1"}, {"Content-Type", "text/plain"}}, false, false},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.method = "POST";
    request.path = "/webhook";
    request.headers = c.headers;
    const auto answer = refuse_browser_webhook(request, c.secret_set);
    ASSERT_EQ(answer.has_value(), c.refused) << c.headers.front().first;
    if (answer) {
      EXPECT_EQ(answer->status, 403);
    }
  }
}

// A browser leaves the default port out of Host; on any other port the port must be there.
TEST(RequestGuard, OnTheDefaultPortsAHostWithoutPortIsLocal) {
  const struct {
    int port;
    const char* host;
    bool refused;
  } cases[] = {
      {80, "127.0.0.1", false},    {80, "localhost", false},   {80, "[::1]", false},
      {80, "127.0.0.1:80", false}, {443, "LocalHost", false},  {443, "127.0.0.1:443", false},
      {80, "127.0.0.1:81", true},  {80, "evil.example", true}, {80, "127.0.0.1.evil", true},
      {5555, "127.0.0.1", true},   {8080, "localhost", true},
  };
  for (const auto& c : cases) {
    const GuardCase request{"GET", "/api/logs", true, {{"Host", c.host}}, c.refused};
    EXPECT_EQ(check_request(make(request), c.port).has_value(), c.refused)
        << c.port << " " << c.host;
  }
}

TEST(RequestGuard, MissingHostIsRefused) {
  http::Request request;
  request.method = "GET";
  request.path = "/api/logs";
  request.peer_loopback = true;
  EXPECT_TRUE(check_request(request, 5555).has_value());
}

}  // namespace
}  // namespace korvane
