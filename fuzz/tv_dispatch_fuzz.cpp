// Message dispatch: any payload, sent or received, leaves the decoder standing, and every
// trade it hands over is one the fan-out can take.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tradingview/tv_decoder.hpp"

namespace {

using korvane::Json;
using korvane::tradingview::FrameDirection;

void check_trade(const Json& trade) {
  const auto& action = trade.at("action").get_ref<const std::string&>();
  if (action != "BUY" && action != "SELL" && action != "CLOSE" && action != "MODIFY") std::abort();
  if (trade.at("symbol").get_ref<const std::string&>().empty()) std::abort();
  (void)korvane::json_text::line(trade);  // the trade log writes it; must not throw
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the direction, so both handler sets are reached.
  const auto direction = data[0] & 1U ? FrameDirection::sent : FrameDirection::received;
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  korvane::tradingview::TvDecoder decoder;
  decoder.set_trade_callback(check_trade);
  decoder.websocket_payload(payload, direction);
  // The same bytes again, as a replay after a page reload would bring them.
  decoder.websocket_payload(payload, FrameDirection::received);
  return 0;
}
