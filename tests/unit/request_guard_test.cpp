/*
 * Drives check_request and the two webhook filters with hand-built requests and checks which of
 * them get an answer. An answer means the request is refused or redirected, and no answer lets it
 * through. Most cases start from make, which builds a loopback request with the local Host and a
 * cookie holding the right key, so only the headers a case adds decide the outcome.
 */
#include "core/request_guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/log_capture.hpp"

namespace korvane {
namespace {

// The dashboard's mark. Only the value 1 counts: a case below sends true and is refused.
const std::pair<std::string, std::string> kMark{"X-Korvane-Request", "1"};
// A fixed key that every request built by make carries in its cookie.
const DashboardKey kKey("Zt0pSecretDashboardKeyOf40Characters0001");

// One request to check. refused says whether check_request must answer, and body stays empty
// unless a case needs one.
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
  // Host sits at index 0 so that a case's own Host replaces it in place and the request keeps a
  // single Host header. Any other header is appended.
  request.headers = {{"Host", "127.0.0.1:5555"},
                     {"Cookie", "theme=dark; korvane_key=" + kKey.value()}};
  for (const auto& [name, value] : c.headers) {
    if (name == "Host") {
      request.headers[0].second = value;
    } else {
      request.headers.emplace_back(name, value);
    }
  }
  return request;
}

// Any forwarding header refuses a loopback request, and so does a Host that is not this machine on
// port 5555. A foreign Origin refuses only the POST, and an Origin that merely begins with the
// local one is still foreign. The webhook is the one route open to a remote peer, and only for
// POST.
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
    const auto answer = check_request(make(c), 5555, kKey);
    EXPECT_EQ(answer.has_value(), c.refused) << c.method << " " << c.path;
    if (answer) {
      EXPECT_EQ(answer->status, 403);
    }
  }
}

// What a form or a simple cross-site request cannot send: the dashboard's own mark, and a JSON
// body (a form posts text/plain, urlencoded or multipart).
TEST(RequestGuard, StateChangesNeedTheDashboardHeaderAndAJsonBody) {
  // A body passes only with a JSON content type, parameters allowed. The exception is the import
  // route, which takes a multipart form and refuses JSON.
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
    // A fresh capture for each case, so the count below sees only this request's warnings: one for
    // a refusal, none otherwise.
    testing_support::LogCapture log("korvane.server");
    const auto answer = check_request(make(c), 5555, kKey);
    EXPECT_EQ(answer.has_value(), c.refused) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(log.messages(logging::Level::warning).size(), c.refused ? 1U : 0U) << c.path;
  }
}

// Runs the browser filter first and the undeclared-body filter only if the first let the request
// pass. Without a secret, a foreign or null Origin, a cross-site or no-cors Sec-Fetch header, or a
// body that is not declared JSON is refused; a Referer alone is not. With a secret set, none of
// these cases is refused.
TEST(RequestGuard, BrowsersAndUndeclaredBodiesAreRefusedOnlyWhileNoSecretIsSet) {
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
      {{{"Referer", "https://evil.example/page"}, {"Content-Type", "application/json"}},
       false,
       false},
      {{{"User-Agent", "Go-http-client/1.1"}, {"Content-Type", "application/json"}}, false, false},
      // Without a secret only a JSON body, which no form or simple request can send.
      {{{"User-Agent", "Go-http-client/1.1"}, {"Content-Type", "text/plain"}}, false, true},
      {{{"User-Agent", "curl/8"}}, false, true},
      {{{"Content-Type", "text/plain"}}, true, false},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.method = "POST";
    request.path = "/webhook";
    request.headers = c.headers;
    auto answer = refuse_browser_webhook(request, c.secret_set);
    if (!answer) answer = refuse_undeclared_webhook(request, c.secret_set);
    ASSERT_EQ(answer.has_value(), c.refused) << c.headers.front().first;
    if (answer) {
      EXPECT_EQ(answer->status, 403);
    }
  }
}

// Local is not enough: every route but the webhook and the heartbeat needs the key, from the
// cookie or a bearer header; `GET /?key=` turns a right key into the cookie.
TEST(RequestGuard, DashboardRoutesNeedTheKey) {
  const auto& right = kKey.value();
  // Same length as the right key but different text, so a comparison on length alone would let it
  // in.
  const auto wrong = std::string(right.size() - 1, 'Z') + "1";
  // Bearer matches in any letter case and with extra spaces, but Basic is refused. A query key is
  // honoured only on /, so /logs with the right key still gets 401. The heartbeat and webhook
  // routes need no key.
  const struct {
    const char* method;
    std::string target;
    http::Headers headers;
    int status;  // 0: allowed
  } cases[] = {
      {"GET", "/", {}, 401},
      {"GET", "/api/terminals", {}, 401},
      {"GET", "/api/stream", {}, 401},
      {"GET", "/logs", {{"Cookie", "korvane_key=" + wrong}}, 401},
      {"GET", "/app.js", {{"Cookie", "other=1; korvane_key=" + right}}, 0},
      {"GET", "/api/config", {{"Authorization", "Bearer " + right}}, 0},
      {"GET", "/api/config", {{"Authorization", "bearer  " + right}}, 0},
      {"GET", "/api/config", {{"Authorization", "Bearer " + wrong}}, 401},
      {"GET", "/api/config", {{"Authorization", "Basic " + right}}, 401},
      {"POST", "/api/close_all", {kMark}, 401},
      {"GET", "/?key=" + right, {}, 303},
      {"GET", "/?key=" + wrong, {}, 401},
      {"GET", "/logs?key=" + right, {}, 401},
      {"POST", "/api/cdp_heartbeat", {}, 0},
      {"OPTIONS", "/api/cdp_heartbeat", {}, 0},
      {"POST", "/webhook", {}, 0},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.method = c.method;
    request.target = c.target;
    const auto query = c.target.find('?');
    request.path = c.target.substr(0, query);
    // The value starts five characters past the question mark, after key=. For /?key=abc the mark
    // sits at 1 and the value starts at 6.
    if (query != std::string::npos) request.query = {{"key", c.target.substr(query + 5)}};
    request.peer_loopback = true;
    request.headers = {{"Host", "127.0.0.1:5555"}};
    request.headers.insert(request.headers.end(), c.headers.begin(), c.headers.end());
    const auto answer = check_request(request, 5555, kKey);
    EXPECT_EQ(answer ? answer->status : 0, c.status) << c.method << " " << c.target;
    // The redirect carries exactly two headers, one of them the cookie. rfind at position 0 tests
    // that the cookie begins with the key followed by its HttpOnly, SameSite=Strict and Path=/
    // attributes.
    if (answer && answer->status == 303) {
      EXPECT_EQ(answer->headers.size(), 2U);
      const auto cookie = std::find_if(answer->headers.begin(), answer->headers.end(),
                                       [](const auto& h) { return h.first == "Set-Cookie"; });
      ASSERT_NE(cookie, answer->headers.end());
      EXPECT_EQ(
          cookie->second.rfind("korvane_key=" + right + "; HttpOnly; SameSite=Strict; Path=/", 0),
          0U);
    }
    // A page meets a page that says how to open the dashboard; a script meets JSON.
    if (answer && answer->status == 401) {
      // A 401 answers in JSON exactly when the path is under /api/, and with a page otherwise.
      EXPECT_EQ(answer->content_type.starts_with("application/json"), c.target.starts_with("/api/"))
          << c.target;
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
    EXPECT_EQ(check_request(make(request), c.port, kKey).has_value(), c.refused)
        << c.port << " " << c.host;
  }
}

// Built without make, the request has no Host and no cookie, and it is refused even from a
// loopback peer.
TEST(RequestGuard, MissingHostIsRefused) {
  http::Request request;
  request.method = "GET";
  request.path = "/api/logs";
  request.peer_loopback = true;
  EXPECT_TRUE(check_request(request, 5555, kKey).has_value());
}

}  // namespace
}  // namespace korvane
