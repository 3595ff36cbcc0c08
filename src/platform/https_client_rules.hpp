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

// Redirects followed at most, for RedirectRule::https_only.
inline constexpr int kMaxRedirects = 10;

}  // namespace korvane::platform
