#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/https_client.hpp"

// The rules both HTTPS clients (libcurl, WinHTTP) share, so they treat addresses and
// redirects alike.
namespace korvane::platform {

struct UrlParts {
  std::string scheme;  // lower case: "http" or "https"
  std::string host;    // lower case, IPv6 without brackets
};

// The scheme and host of an absolute http(s) address; nullopt for anything else.
[[nodiscard]] std::optional<UrlParts> split_url(const std::string& url);

// Whether a redirect to `location` (absolute) is followed under `rule`.
bool may_follow_redirect(RedirectRule rule, const std::string& location);

// `location` of a redirect answer read against the address that gave it; "" when unusable.
std::string resolve_location(const std::string& base, const std::string& location);

bool same_host(const std::string& a, const std::string& b);

// Headers that carry a credential: never sent on to another host.
bool is_credential_header(const std::string& name);

// One GET without following redirects, by the platform's client. `timeout` is what is left of
// the whole exchange. A redirect answer fills `location` with its Location header, as sent.
struct SingleExchange {
  HttpsResponse response;
  std::string location;
};
SingleExchange exchange_once(const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::chrono::milliseconds timeout, std::size_t max_body_bytes);

// The user's proxy settings as Windows keeps them for the browser (Internet Options).
struct UserProxySettings {
  bool auto_detect = false;     // "Automatically detect settings" (WPAD)
  std::string auto_config_url;  // "Use automatic configuration script" (a PAC file)
  std::string proxy;            // "Use a proxy server": host:port, or http=host:port;https=...
  std::string bypass;           // its exceptions: "<local>;*.example.com"
};

// The ways one request may find its proxy, in the order they are tried: the first that gives an
// answer is used.
enum class ProxyStep {
  direct,           // a loopback address never goes through a proxy
  auto_proxy,       // what the user's automatic settings (WPAD, the PAC file) give for the address
  user_proxy,       // the proxy the user named, with its exceptions
  automatic,        // the system's automatic proxy (Windows 8.1 and later)
  machine_default,  // the machine's own setting (netsh winhttp), else none
};

// The steps for `url` under the user's settings (nullopt when they could not be read). The
// automatic settings come before a named proxy, as the browser takes them.
[[nodiscard]] std::vector<ProxyStep> proxy_steps(const std::string& url,
                                                 const std::optional<UserProxySettings>& user);

// Redirects followed at most, for RedirectRule::https_only.
inline constexpr int kMaxRedirects = 10;

}  // namespace korvane::platform
