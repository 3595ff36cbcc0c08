#include "core/request_guard.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

struct GuardCase {
  const char* method;
  const char* path;
  bool loopback;
  http::Headers headers;
  bool refused;
};

http::Request make(const GuardCase& c) {
  http::Request request;
  request.method = c.method;
  request.path = c.path;
  request.peer_loopback = c.loopback;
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
      {"GET", "/api/logs", true, {{"Host", "localhost:5555"}}, false},
      {"GET", "/api/logs", true, {{"Host", "[::1]:5555"}}, false},
      {"GET", "/api/logs", true, {{"Host", "localhost"}}, true},
      {"GET", "/api/logs", true, {{"Host", "127.0.0.1:5556"}}, true},
      {"GET", "/api/logs", true, {{"Host", "rebind.example:5555"}}, true},
      {"GET", "/api/logs", true, {{"Origin", "http://evil.example"}}, false},
      {"POST", "/api/close_all", true, {{"Origin", "http://evil.example"}}, true},
      {"POST", "/api/close_all", true, {{"Origin", "http://127.0.0.1:5555"}}, false},
      {"POST", "/api/close_all", true, {{"Origin", "http://127.0.0.1:5555.evil.example"}}, true},
      {"DELETE", "//api//x", true, {{"Origin", "null"}}, true},
      {"POST", "/api/close_all", true, {}, false},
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

TEST(RequestGuard, MissingHostIsRefused) {
  http::Request request;
  request.method = "GET";
  request.path = "/api/logs";
  request.peer_loopback = true;
  EXPECT_TRUE(check_request(request, 5555).has_value());
}

}  // namespace
}  // namespace korvane
