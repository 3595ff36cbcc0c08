// Frame parsing: any payload splits into frames that lie inside it, in order, without overlap.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tradingview/tv_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  std::size_t end = 0;
  for (const auto& frame : korvane::tradingview::split_tv_frames(payload)) {
    if (frame.offset < end || frame.offset + frame.size > payload.size()) std::abort();
    end = frame.offset + frame.size;
  }
  for (const auto& message : korvane::tradingview::parse_tv_messages(payload)) {
    if (!message.is_object()) std::abort();
  }
  return 0;
}
