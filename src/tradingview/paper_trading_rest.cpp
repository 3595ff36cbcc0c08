/*
 * Sends one GET to the Paper Trading REST service and sorts the outcome into a RestAnswer: a
 * transport failure, a non-2xx status, a body that does not parse, or parsed JSON.
 * paper_trading_headers() builds the fixed header set that each call carries, with the session id
 * only in the cookie.
 */
#include "tradingview/paper_trading_rest.hpp"

#include "platform/https_client.hpp"

namespace korvane::tradingview {
namespace {

// The same 4 MiB cap bounds the HTTPS body and the JSON parser's input.
constexpr std::size_t kMaxAnswerBytes = std::size_t{4} * 1024 * 1024;

}  // namespace

std::vector<std::pair<std::string, std::string>> paper_trading_headers(
    const std::string& session_id) {
  return {{"Cookie", "sessionid=" + session_id},
          {"Content-Type", "application/json"},
          {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36"},
          {"Origin", kTradingViewOrigin},
          {"Referer", std::string(kTradingViewOrigin) + "/"}};
}

RestAnswer HttpsPaperTradingRest::get(const std::string& path, const std::string& session_id) {
  using namespace std::chrono_literals;
  const auto got = platform::https_get({.url = base_ + "/rest/v2/" + path,
                                        .headers = paper_trading_headers(session_id),
                                        .timeout = 10s,
                                        .max_body_bytes = kMaxAnswerBytes,
                                        .redirects = platform::RedirectRule::none});
  RestAnswer answer;
  answer.status = got.status;
  // A transport error wins over the status: kind stays failed with the client's message, while
  // status keeps whatever code the client reported.
  if (!got.error.empty()) {
    answer.failure = got.error;
    return answer;
  }
  // A 401, or a 302 since redirects are not followed, ends here as http_error with an empty value
  // and failure.
  if (got.status < 200 || got.status >= 300) {
    answer.kind = RestAnswer::Kind::http_error;
    return answer;
  }
  try {
    answer.value = json_text::parse_input(got.body, kMaxAnswerBytes);
    answer.kind = RestAnswer::Kind::ok;
  } catch (const std::exception&) {
    // kind stays failed, and status keeps the 2xx code.
    answer.failure = "the answer is not JSON";
  }
  return answer;
}

}  // namespace korvane::tradingview
