/*
 * Splits URLs and applies the rules for outgoing HTTP requests. split_url reads the scheme and
 * host by hand. The checks built on it allow only https or http to loopback, pick the proxy order,
 * allow only https redirects and detect a change of host. https_get calls exchange_once in a loop
 * under one deadline for the whole request and follows at most kMaxRedirects redirects. When a
 * redirect leaves the original host, it drops the Cookie and Authorization headers.
 */
#include "platform/https_client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/https_client_rules.hpp"
#include "util/text.hpp"

namespace korvane::platform {

// Read by hand: Boost.URL 1.81 takes the host of "http://127.0.0.1.evil.example/" for
// 127.0.0.1, which would let a cookie travel in the clear.
std::optional<UrlParts> split_url(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = text::ascii_lower(url.substr(0, scheme_end));
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  const auto start = scheme_end + 3;
  // WinHTTP and browsers read a backslash as '/' in http(s) addresses: it ends the host too, or
  // "http://evil.example\@127.0.0.1/" would pass for loopback.
  const auto end = url.find_first_of("/?#\\", start);
  std::string authority =
      url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host;
  // A bracketed IPv6 host: "[::1]:8080" gives "::1".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    // Only a port may follow the closing bracket.
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    // Without brackets, the first colon starts the port, which must be all digits: "host:80x"
    // fails, while an empty port passes.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      const std::string port = authority.substr(colon + 1);
      if (port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  // The host is lower-cased so that "LOCALHOST" matches the loopback check, and the port is
  // dropped.
  parts.host = text::ascii_lower(host);
  return parts;
}

namespace {

bool is_loopback_host(const std::string& host) {
  // Only these three exact strings count; other 127.x addresses do not.
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

}  // namespace

bool is_secure_or_loopback_url(const std::string& url) {
  const auto parts = split_url(url);
  if (!parts) return false;
  return parts->scheme == "https" || is_loopback_host(parts->host);
}

std::vector<ProxyStep> proxy_steps(const std::string& url,
                                   const std::optional<UserProxySettings>& user) {
  const auto parts = split_url(url);
  // A loopback host goes direct only; a URL that fails to split gets the full list.
  if (parts && is_loopback_host(parts->host)) return {ProxyStep::direct};
  std::vector<ProxyStep> steps;
  if (user && (user->auto_detect || !user->auto_config_url.empty())) {
    steps.push_back(ProxyStep::auto_proxy);
  }
  if (user && !user->proxy.empty()) steps.push_back(ProxyStep::user_proxy);
  // automatic and machine_default are always tried, after any auto_proxy or user_proxy step.
  steps.push_back(ProxyStep::automatic);
  steps.push_back(ProxyStep::machine_default);
  return steps;
}

bool may_follow_redirect(RedirectRule rule, const std::string& location) {
  // Only the https_only rule ever allows a redirect to be followed.
  if (rule != RedirectRule::https_only) return false;
  const auto parts = split_url(location);
  return parts && parts->scheme == "https";
}

bool same_host(const std::string& a, const std::string& b) {
  const auto pa = split_url(a), pb = split_url(b);
  return pa && pb && pa->host == pb->host;
}

std::string resolve_location(const std::string& base, const std::string& location) {
  const auto base_url = boost::urls::parse_absolute_uri(base);
  const auto ref = boost::urls::parse_uri_reference(location);
  // Empty when either the base or the Location fails to parse.
  if (!base_url || !ref) return {};
  boost::urls::url resolved;
  if (boost::urls::resolve(*base_url, *ref, resolved)) return {};
  return std::string(resolved.buffer());
}

bool is_credential_header(const std::string& name) {
  const auto lower = text::ascii_lower(name);
  return lower == "cookie" || lower == "authorization";
}

HttpsResponse https_get(const HttpsRequest& request) {
  using std::chrono::steady_clock;
  // Refused before any connection is made.
  if (!is_secure_or_loopback_url(request.url)) {
    return {.status = 0, .body = {}, .error = "refused: only https, or http to a loopback address"};
  }
  // One deadline covers every hop: with a 10 s timeout and a first hop of 7 s, the next hop gets 3
  // s.
  const auto deadline = steady_clock::now() + request.timeout;
  std::string url = request.url;
  auto headers = request.headers;
  for (int redirects = 0;; ++redirects) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return {.status = 0, .body = {}, .error = "timed out"};
    SingleExchange got = exchange_once(url, headers, left, request.max_body_bytes);
    const int status = got.response.status;
    // A 3xx without a Location is returned as the response.
    const bool redirect = status >= 300 && status < 400 && !got.location.empty();
    // At kMaxRedirects, the 3xx itself is returned.
    if (!redirect || redirects >= kMaxRedirects) return std::move(got.response);
    const std::string next = resolve_location(url, got.location);
    // A redirect that cannot be resolved or is not allowed returns the 3xx response, not an error.
    if (next.empty() || !may_follow_redirect(request.redirects, next)) {
      return std::move(got.response);
    }
    // A credential stays with the host it was meant for.
    if (!same_host(url, next)) {
      // Once removed, the credentials stay off for every later hop, even one back to the first
      // host.
      std::erase_if(headers, [](const auto& h) { return is_credential_header(h.first); });
    }
    url = next;
  }
}

}  // namespace korvane::platform
