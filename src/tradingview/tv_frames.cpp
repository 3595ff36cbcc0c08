#include "tradingview/tv_frames.hpp"

#include <limits>

namespace korvane::tradingview {
namespace {

constexpr std::string_view kMarker = "~m~";
constexpr std::string_view kHeartbeat = "~h~";

// The byte length of a UTF-8 sequence from its lead byte, and how many UTF-16 code units the
// character takes. A byte that cannot start a sequence counts as one byte and one unit.
struct CharSize {
  std::size_t bytes;
  std::size_t units;
};

CharSize char_size(unsigned char lead) {
  if (lead < 0x80U) return {1, 1};
  if ((lead & 0xE0U) == 0xC0U) return {2, 1};
  if ((lead & 0xF0U) == 0xE0U) return {3, 1};
  if ((lead & 0xF8U) == 0xF0U) return {4, 2};
  return {1, 1};
}

// The number of bytes from `start` that hold `units` UTF-16 code units, or the rest of the
// text when it is shorter. A character that would pass the count is left out.
std::size_t bytes_for_units(std::string_view text, std::size_t start, std::size_t units) {
  std::size_t at = start;
  std::size_t counted = 0;
  while (at < text.size() && counted < units) {
    auto size = char_size(static_cast<unsigned char>(text[at]));
    if (counted + size.units > units) break;
    if (at + size.bytes > text.size()) size.bytes = text.size() - at;
    at += size.bytes;
    counted += size.units;
  }
  return at - start;
}

}  // namespace

std::vector<FrameSpan> split_tv_frames(std::string_view payload) {
  std::vector<FrameSpan> frames;
  std::size_t from = 0;
  while (from < payload.size()) {
    const auto marker = payload.find(kMarker, from);
    if (marker == std::string_view::npos) break;
    std::size_t at = marker + kMarker.size();
    std::size_t length = 0;
    const std::size_t digits_start = at;
    constexpr std::size_t kCap = std::numeric_limits<std::size_t>::max() / 16;
    while (at < payload.size() && payload[at] >= '0' && payload[at] <= '9') {
      if (length < kCap) length = length * 10 + static_cast<std::size_t>(payload[at] - '0');
      ++at;
    }
    if (at == digits_start || payload.substr(at, kMarker.size()) != kMarker) {
      from = marker + 1;  // not a header; a real one may begin inside these characters
      continue;
    }
    const std::size_t content = at + kMarker.size();
    const std::size_t size = bytes_for_units(payload, content, length);
    frames.push_back({content, size});
    from = content + size;
    if (size == 0) from = content;  // an empty frame: go on right after its header
  }
  return frames;
}

std::vector<Json> parse_tv_messages(std::string_view payload, std::size_t* too_deep) {
  std::vector<Json> messages;
  for (const auto& frame : split_tv_frames(payload)) {
    const auto content = payload.substr(frame.offset, frame.size);
    if (content.empty() || content.starts_with(kHeartbeat)) continue;
    try {
      auto message = json_text::parse_input(content, kMaxCdpMessageBytes);
      if (message.is_object()) messages.push_back(std::move(message));
    } catch (const json_text::InvalidJson& e) {
      // Not JSON: nothing TradingView trades by. Too deep: never built, and told.
      if (too_deep && e.why() == json_text::InvalidJson::Why::too_deep) ++*too_deep;
    }
  }
  return messages;
}

}  // namespace korvane::tradingview
