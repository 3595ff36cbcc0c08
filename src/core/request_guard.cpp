/*
 * Decides which HTTP requests the service answers. check_request runs as the server's guard and
 * returns a 403 or the dashboard key's answer to refuse a request, or nothing to let it through.
 * It lets POST /webhook pass before any other test. Every other route then needs a local peer with
 * no proxy header, a local Host and the dashboard key. A state-changing /api/ request also needs a
 * local Origin and the dashboard's header and body type. The two webhook refusals at the end are
 * called from webhook_access_guard, which tells them whether a secret is set.
 */
#include "core/request_guard.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "util/logging.hpp"

namespace korvane {
namespace {

// The authority is lowercased before it is compared, so these entries must stay lowercase.
constexpr std::array<std::string_view, 3> kLocalHosts = {"127.0.0.1", "localhost", "[::1]"};

// Headers a proxy or tunnel adds to say whom it forwards.
constexpr std::array<std::string_view, 6> kProxyHeaders = {"Forwarded",      "X-Forwarded-For",
                                                           "X-Real-IP",      "CF-Connecting-IP",
                                                           "True-Client-IP", "X-Forwarded-Host"};

// Function-local static: the logger is built on first use and shared by every later call.
const logging::Logger& guard_log() {
  static const logging::Logger log("korvane.server");
  return log;
}

// Needs an exact "host:port" match. On port 8080, "LocalHost:8080" is accepted, but "localhost"
// and "localhost:80" are not. On port 80 or 443 the bare "localhost" also matches.
bool is_local_authority(const std::string& authority, int port) {
  const auto wanted = ":" + std::to_string(port);
  const auto text = text::ascii_lower(authority);
  // A browser leaves the scheme's default port out of Host.
  const bool default_port = port == 80 || port == 443;
  return std::any_of(kLocalHosts.begin(), kLocalHosts.end(), [&](std::string_view host) {
    return text == std::string(host) + wanted || (default_port && text == host);
  });
}

// These methods skip the Origin and dashboard-mark checks below; every other method, such as PUT
// or DELETE, counts as state-changing.
bool is_safe_method(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

http::Response forbidden() {
  return http::Response::json(403, {{"error", "Forbidden"}});
}

// What a state-changing request lacks to be the dashboard's own, or nothing.
std::optional<std::string_view> missing_dashboard_mark(const http::Request& request,
                                                       bool is_import) {
  // The header is tested first, so a request without it is refused even with an empty body. A
  // request with the header and an empty body needs no declared type.
  if (request.header("X-Korvane-Request") != "1") return "the header X-Korvane-Request: 1";
  if (request.body.empty()) return std::nullopt;
  const auto type = request.media_type();
  if (is_import) {
    if (type != "multipart/form-data") return "a multipart/form-data body";
  } else if (type != "application/json") {
    return "a JSON body (Content-Type: application/json)";
  }
  return std::nullopt;
}

}  // namespace

// Any one of the proxy headers, whatever its value, makes the request non-local, even from a
// loopback peer.
bool is_local_request(const http::Request& request) {
  const bool forwarded = std::any_of(kProxyHeaders.begin(), kProxyHeaders.end(),
                                     [&](std::string_view name) { return request.header(name); });
  return request.peer_loopback && !forwarded;
}

std::optional<http::Response> check_request(const http::Request& request, int port,
                                            const DashboardKey& key) {
  // Segments, as the router sees the path: "//api/x" must not slip past the /api/ rule.
  const auto segments = http::path_segments(request.path);
  // Compares the whole segment list, so is({"webhook"}) matches only a path of exactly that one
  // segment, not "/webhook/x".
  const auto is = [&](std::initializer_list<std::string_view> wanted) {
    return std::equal(segments.begin(), segments.end(), wanted.begin(), wanted.end());
  };
  // Checked before locality: this is the only route a remote sender reaches, and its own checks
  // run in webhook_access_guard.
  if (request.method == "POST" && is({"webhook"})) return std::nullopt;

  // Locality comes before Host, so a remote request is refused without its headers being read
  // further.
  if (!is_local_request(request)) return forbidden();

  const auto host = request.header("Host");
  if (!host || !is_local_authority(*host, port)) return forbidden();

  // The monitor script posts the heartbeat from the TradingView page (its preflight first),
  // which never holds the key.
  const bool heartbeat =
      (request.method == "POST" || request.method == "OPTIONS") && is({"api", "cdp_heartbeat"});
  // This return must stay before the key check, since the TradingView page never holds the key.
  if (heartbeat) return std::nullopt;
  if (auto refused = check_dashboard_key(request, key)) return refused;

  const bool api = !segments.empty() && segments.front() == "api";
  // Past the key, pages, assets and safe /api/ reads need nothing more.
  if (!api || is_safe_method(request.method)) return std::nullopt;
  const auto origin = request.header("Origin");
  if (origin && !(text::ascii_lower(*origin).rfind("http://", 0) == 0 &&
                  is_local_authority(origin->substr(7), port))) {
    guard_log().warning("🚫 Refused %s %s (403): sent from another site's page.", request.method,
                        request.target);
    return forbidden();
  }
  // Only POST /api/config/import takes a multipart body; every other state change must be JSON.
  const bool is_import = request.method == "POST" && is({"api", "config", "import"});
  if (const auto missing = missing_dashboard_mark(request, is_import)) {
    guard_log().warning("🚫 Refused %s %s (403): a dashboard request carries %s.", request.method,
                        request.target, *missing);
    return forbidden();
  }
  return std::nullopt;
}

std::optional<http::Response> refuse_browser_webhook(const http::Request& request,
                                                     bool secret_set) {
  // With a secret set the browser headers are ignored and the secret decides alone.
  if (secret_set) return std::nullopt;
  const auto browser_header =
      std::find_if(request.headers.begin(), request.headers.end(), [](const auto& header) {
        const auto name = text::ascii_lower(header.first);
        // Header names are compared lowercased, and any header starting with Sec-Fetch- counts as
        // a browser's.
        return name == "origin" || name.rfind("sec-fetch-", 0) == 0;
      });
  if (browser_header == request.headers.end()) return std::nullopt;
  return http::Response::json(
      403, {{"error", "Refused: sent by a web browser while no webhook secret is set"}});
}

std::optional<http::Response> refuse_undeclared_webhook(const http::Request& request,
                                                        bool secret_set) {
  // A set secret or a JSON media type lets the request on to the next check.
  if (secret_set || request.media_type() == "application/json") return std::nullopt;
  return http::Response::json(
      403, {{"error", "Refused: without a webhook secret the body must be application/json"}});
}

// The guard keeps `key` by reference, so the key must live as long as the server.
void install_request_guard(http::Server& server, int port, const DashboardKey& key) {
  server.set_guard(
      [port, &key](const http::Request& request) { return check_request(request, port, key); });
}

}  // namespace korvane
