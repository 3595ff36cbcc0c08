/*
 * Registers the heartbeat endpoint the monitor script posts to, together with its CORS preflight,
 * and uses the Origin header to decide who is answered. The preflight answers TradingView origins
 * only. The POST also accepts the local dashboard origin on this server's port, and requests with
 * no Origin, and passes the parsed body to CaptureControl. CORS headers are added only for
 * TradingView origins.
 */
#include "tradingview/heartbeat_routes.hpp"

#include <optional>
#include <string>

#include "util/text.hpp"

namespace korvane::tradingview {
namespace {

constexpr std::string_view kSiteSuffix = ".tradingview.com";

bool is_host_label_text(std::string_view name) {
  // Rejects an empty name, a leading or trailing dot, a leading hyphen, empty labels ("..") and
  // any character other than a-z, 0-9, '-' and '.'. The caller has already lowercased the text, so
  // "www" and "a.b" pass while "-x" fails.
  if (name.empty() || name.front() == '.' || name.back() == '.' || name.front() == '-')
    return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return name.find("..") == std::string_view::npos;
}

bool is_dashboard_origin(const std::string& origin, int port) {
  const auto suffix = ":" + std::to_string(port);
  for (const char* host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (origin == host + suffix) return true;
  }
  return false;
}

http::Response forbidden() {
  return http::Response::json(403, {{"error", "Forbidden"}});
}

// The CORS members of an answer to TradingView's page.
void allow(http::Response& response, const std::string& origin) {
  response.set_header("Access-Control-Allow-Origin", origin);
  response.set_header("Access-Control-Allow-Private-Network", "true");
  // Allow-Origin echoes the request's origin, so Vary: Origin keeps a cached answer for one origin
  // from being reused for another.
  response.set_header("Vary", "Origin");
}

}  // namespace

bool is_tradingview_origin(std::string_view origin) {
  const auto lower = text::ascii_lower(origin);
  constexpr std::string_view scheme = "https://";
  if (lower.rfind(scheme, 0) != 0) return false;
  const std::string_view host = std::string_view(lower).substr(scheme.size());
  // The bare site host, with no subdomain.
  if (host == kSiteSuffix.substr(1)) return true;
  // The size test rejects ".tradingview.com" by itself; whatever precedes the suffix must then be
  // valid label text.
  if (host.size() <= kSiteSuffix.size() ||
      host.substr(host.size() - kSiteSuffix.size()) != kSiteSuffix) {
    return false;
  }
  return is_host_label_text(host.substr(0, host.size() - kSiteSuffix.size()));
}

void add_heartbeat_routes(http::Router& router, CaptureControl& capture, int port) {
  router.add("OPTIONS", "/api/cdp_heartbeat", [](const http::Request& request) {
    const auto origin = request.header("Origin");
    // A preflight with no Origin, or from any other origin, gets 403.
    if (!origin || !is_tradingview_origin(*origin)) return forbidden();
    http::Response response;
    response.status = 204;
    allow(response, *origin);
    response.set_header("Access-Control-Allow-Methods", "POST, OPTIONS");
    response.set_header("Access-Control-Allow-Headers", "Content-Type");
    // Browsers may cache this preflight for 600 seconds.
    response.set_header("Access-Control-Max-Age", "600");
    return response;
  });
  router.add("POST", "/api/cdp_heartbeat", [&capture, port](const http::Request& request) {
    const auto origin = request.header("Origin");
    const bool from_tradingview = origin && is_tradingview_origin(*origin);
    // A request with no Origin is let through, as is one from TradingView or the local dashboard.
    // Any other origin gets 403 before the body is read.
    if (origin && !from_tradingview && !is_dashboard_origin(text::ascii_lower(*origin), port)) {
      return forbidden();
    }
    try {
      // Any exception, from parsing or from update_heartbeat, is swallowed, so the answer is the
      // same 200 whatever the body holds.
      capture.update_heartbeat(json_text::parse_input(request.body));
    } catch (const std::exception&) {
      // A report that is not JSON changes nothing; the script is never told off.
    }
    auto response = http::Response::json(200, {{"status", "ok"}});
    // Only TradingView origins get CORS headers; a dashboard origin receives the plain answer.
    if (from_tradingview) allow(response, *origin);
    return response;
  });
}

}  // namespace korvane::tradingview
