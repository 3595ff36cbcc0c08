#pragma once

#include <string_view>
#include <vector>

#include "util/json_text.hpp"

namespace korvane::tradingview {

// The largest CDP message the capture reads: TradingView's large frames and bodies pass whole.
// What is parsed of its traffic is held to the same size.
inline constexpr std::size_t kMaxCdpMessageBytes = 52428800;

// One frame's content inside a payload: where it starts and how many bytes it holds.
struct FrameSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// Splits a TradingView WebSocket payload into the contents of its frames: each is "~m~", a
// decimal length, "~m~", then that many UTF-16 code units of text (the page's JavaScript
// counts so; a pictograph above U+FFFF counts two). The search for the next header starts
// after the content, so text inside a content that looks like a frame (a chat line, an idea)
// is never a frame of its own. A length past the end takes the rest of the payload.
std::vector<FrameSpan> split_tv_frames(std::string_view payload);

// The messages of a payload, in order: the frame contents that are JSON objects. Heartbeats
// ("~h~..."), empty contents and contents that are not JSON objects are passed over silently;
// a content nested deeper than json_text::kMaxNesting is passed over and counted in
// `too_deep` (the caller warns).
std::vector<Json> parse_tv_messages(std::string_view payload, std::size_t* too_deep = nullptr);

}  // namespace korvane::tradingview
