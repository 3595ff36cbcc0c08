#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/json_text.hpp"

namespace korvane::tradingview {

// TradingView's site, as the Paper Trading calls name it in Origin and Referer.
inline constexpr const char* kTradingViewOrigin = "https://www.tradingview.com";
// The default --tv-api-base: the calls go to <base>/rest/v2/...
inline constexpr const char* kDefaultPaperTradingBase = "https://www.tradingview.com/trading";

// One answer of the Paper Trading service.
struct RestAnswer {
  enum class Kind {
    ok,          // 2xx with a JSON body: `value`
    http_error,  // any other status: `status`
    failed,      // no usable answer (connection, time-out, body not JSON): `failure`
  };
  Kind kind = Kind::failed;
  int status = 0;
  Json value;
  std::string failure;
};

// The Paper Trading REST service as the poller reaches it: one GET of `path` (below
// "/rest/v2/") with the session cookie. Called on the "tv-poller" thread only.
class PaperTradingRest {
 public:
  virtual ~PaperTradingRest() = default;
  virtual RestAnswer get(const std::string& path, const std::string& session_id) = 0;
};

// The headers of every call; the session id goes into the cookie and nowhere else.
std::vector<std::pair<std::string, std::string>> paper_trading_headers(
    const std::string& session_id);

// Over the platform's HTTPS client: 10 s time-out, no redirect followed (the cookie never
// reaches another host), at most 4 MiB of answer.
class HttpsPaperTradingRest final : public PaperTradingRest {
 public:
  explicit HttpsPaperTradingRest(std::string base) : base_(std::move(base)) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }
  RestAnswer get(const std::string& path, const std::string& session_id) override;

 private:
  std::string base_;
};

}  // namespace korvane::tradingview
