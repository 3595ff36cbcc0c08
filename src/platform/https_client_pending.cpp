// Placeholder until the HTTPS client lands; removed when it is merged.
#include "platform/https_client.hpp"

namespace korvane::platform {

HttpsResponse https_get(const HttpsRequest& /*request*/) {
  return {.status = 0, .body = {}, .error = "HTTPS client not built in"};
}

bool is_secure_or_loopback_url(const std::string& url) {
  return url.starts_with("https://") || url.starts_with("http://127.0.0.1") ||
         url.starts_with("http://localhost") || url.starts_with("http://[::1]");
}

}  // namespace korvane::platform
