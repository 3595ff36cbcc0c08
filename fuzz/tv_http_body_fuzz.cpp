// HTTP body decoding: any body, JSON or form text, to any trade URL, is decoded or passed
// over without escaping the decoder, and what is handed over is a trade.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tradingview/http_trade.hpp"
#include "tradingview/tv_decoder.hpp"

namespace {

void check_trade(const korvane::Json& trade) {
  if (trade.at("symbol").get_ref<const std::string&>().empty()) std::abort();
  (void)korvane::json_text::line(trade);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::array<const char*, 4> kUrls = {
      "https://papertrading.example/trading/place_order",
      "https://papertrading.example/trading/close_position",
      "https://papertrading.example/trading/modify_order",
      "https://papertrading.example/trading/save_layout"};
  const std::string url = kUrls[data[0] % kUrls.size()];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  try {
    if (const auto decoded = korvane::tradingview::decode_http_body(body)) {
      if (!decoded->is_object()) std::abort();
    }
  } catch (const korvane::json_text::InvalidJson& e) {
    // Refused only when too deep or too large; any other failure reads as a form.
    using Why = korvane::json_text::InvalidJson::Why;
    if (e.why() != Why::too_deep && e.why() != Why::too_large) std::abort();
  }
  korvane::tradingview::TvDecoder decoder;
  decoder.set_trade_callback(check_trade);
  decoder.http_post({"r1", url, body});  // must not throw: failures are caught per request
  decoder.http_response("r1", 200);
  return 0;
}
