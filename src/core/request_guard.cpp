#include "core/request_guard.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace korvane {
namespace {

constexpr std::array<std::string_view, 3> kLocalHosts = {"127.0.0.1", "localhost", "[::1]"};

bool is_local_authority(const std::string& authority, int port) {
  const auto wanted = ":" + std::to_string(port);
  const auto text = text::ascii_lower(authority);
  return std::any_of(kLocalHosts.begin(), kLocalHosts.end(),
                     [&](std::string_view host) { return text == std::string(host) + wanted; });
}

bool is_safe_method(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

http::Response forbidden() {
  return http::Response::json(403, {{"error", "Forbidden"}});
}

}  // namespace

bool is_local_request(const http::Request& request) {
  const bool forwarded = request.header("Forwarded") || request.header("X-Forwarded-For") ||
                         request.header("X-Real-IP");
  return request.peer_loopback && !forwarded;
}

std::optional<http::Response> check_request(const http::Request& request, int port) {
  // Segments, as the router sees the path: "//api/x" must not slip past the /api/ rule.
  const auto segments = http::path_segments(request.path);
  const auto is = [&](std::initializer_list<std::string_view> wanted) {
    return std::equal(segments.begin(), segments.end(), wanted.begin(), wanted.end());
  };
  if (request.method == "POST" && is({"webhook"})) return std::nullopt;

  if (!is_local_request(request)) return forbidden();

  const auto host = request.header("Host");
  if (!host || !is_local_authority(*host, port)) return forbidden();

  const bool api = !segments.empty() && segments.front() == "api";
  if (api && !is_safe_method(request.method) &&
      !(request.method == "POST" && is({"api", "cdp_heartbeat"}))) {
    const auto origin = request.header("Origin");
    if (origin && !(text::ascii_lower(*origin).rfind("http://", 0) == 0 &&
                    is_local_authority(origin->substr(7), port))) {
      return forbidden();
    }
  }
  return std::nullopt;
}

void install_request_guard(http::Server& server, int port) {
  server.set_guard([port](const http::Request& request) { return check_request(request, port); });
}

}  // namespace korvane
