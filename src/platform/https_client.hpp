#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace korvane::platform {

// Which redirects a request follows.
enum class RedirectRule {
  none,        // the answer of the first address is the answer (a cookie never leaves its host)
  https_only,  // follows redirects to https addresses only
};

struct HttpsRequest {
  std::string url;  // https://…, or http:// to a loopback address (tests)
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{10'000};  // the whole exchange
  std::size_t max_body_bytes = std::size_t{16} * 1024 * 1024;
  RedirectRule redirects = RedirectRule::none;
};

struct HttpsResponse {
  int status = 0;     // the HTTP status; 0 when no answer arrived
  std::string body;   // the answer's body (possibly empty for a redirect that was not followed)
  std::string error;  // why no answer arrived (connection, time-out, body too large); "" otherwise
};

// One GET (libcurl off Windows, WinHTTP on Windows). Never throws for a network failure: the
// answer's `error` says what went wrong.
HttpsResponse https_get(const HttpsRequest& request);

// Whether `url` may carry a credential or be trusted for a download: https, or plain http to a
// loopback address (127.0.0.1, ::1, localhost).
bool is_secure_or_loopback_url(const std::string& url);

}  // namespace korvane::platform
