/*
 * Performs one HTTP(S) GET with libcurl without following redirects, leaving those to the shared
 * rules. exchange_once sets up a curl handle for each call. It collects the body through on_body,
 * up to a size limit, and the raw Location header through on_header. It then maps curl's outcome
 * onto SingleExchange: an error text with status 0 and no location on failure, otherwise the
 * status and the body.
 */
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "platform/https_client_rules.hpp"
#include "util/text.hpp"

namespace korvane::platform {
namespace {

// The body received so far and its cap; too_large tells a refused body apart from other write
// errors.
struct Received {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* received = static_cast<Received*>(user);
  const std::size_t bytes = size * count;
  // A chunk that would pass the cap is refused whole: with a 100-byte limit, 90 bytes held and a
  // 20-byte chunk arriving, the transfer stops; a body ending exactly at the limit is accepted.
  if (received->body.size() + bytes > received->limit) {
    received->too_large = true;
    return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
  }
  received->body.append(data, bytes);
  return bytes;
}

// The Location header as sent (curl's own redirect URL would already be resolved, and
// resolving is shared with the other platform).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  const auto colon = line.find(':');
  // Lines without a colon, such as the status line, are skipped; the name matches in any letter
  // case, and a later Location header overwrites an earlier one.
  if (colon != std::string_view::npos &&
      text::ascii_lower(text::trim(line.substr(0, colon))) == "location") {
    *static_cast<std::string*>(user) = std::string(text::trim(line.substr(colon + 1)));
  }
  // Returning the full byte count tells curl the line was consumed.
  return bytes;
}

void init_curl_once() {
  static std::once_flag once;
  // curl_global_init must not run in parallel with other curl calls, so the first exchange on any
  // thread runs it once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

SingleExchange exchange_once(const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::chrono::milliseconds timeout, std::size_t max_body_bytes) {
  init_curl_once();
  SingleExchange out;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    out.response.error = "the HTTP client could not be initialised";
    return out;
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    std::string line = name;
    line.append(": ").append(value);
    // Each header is sent as one "name: value" line.
    list = curl_slist_append(list, line.c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list,
                                                                          curl_slist_free_all);
  Received received{.body = {}, .limit = max_body_bytes, .too_large = false};
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are the caller's decision
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);        // time-outs on any thread
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Loopback addresses never go through a proxy taken from the environment.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.location);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = curl_easy_perform(c);
  // Checked before the curl code, which in this case only reports a write error.
  if (received.too_large) {
    out.response.error = "the answer's body exceeds " + std::to_string(max_body_bytes) + " bytes";
    // A failed exchange carries no Location, so no redirect is followed from it.
    out.location.clear();
    return out;
  }
  if (code != CURLE_OK) {
    out.response.error = code == CURLE_OPERATION_TIMEDOUT
                             ? std::string("timed out")
                             : std::string(error_text[0] ? error_text : curl_easy_strerror(code));
    out.location.clear();
    return out;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out.response.status = static_cast<int>(status);
  out.response.body = std::move(received.body);
  return out;
}

}  // namespace korvane::platform
