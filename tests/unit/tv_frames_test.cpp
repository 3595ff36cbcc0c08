/*
 * Tests how the page's payloads are split into "~m~length~m~content" frames and parsed into JSON
 * objects. Lengths are counted in UTF-16 code units, so the helper builds frames the same way,
 * with multi-byte UTF-8 text as the hard case. The checks confirm that objects come out in payload
 * order and that heartbeats, non-object contents, broken JSON and stray text are skipped.
 */
#include "tradingview/tv_frames.hpp"

#include <gtest/gtest.h>

namespace korvane::tradingview {
namespace {

// A frame as the page writes it: the length in UTF-16 code units.
std::string frame(std::string_view content) {
  // Converts UTF-8 to UTF-16 code units: continuation bytes (10xxxxxx) add nothing, a lead byte of
  // 0xF0 or more starts a 4-byte character that takes a surrogate pair, and every other lead byte
  // counts one. "ação" is 6 bytes but 4 units, and "📈" is 4 bytes but 2 units.
  std::size_t units = 0;
  for (const char c : content) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0U) == 0x80U) continue;
    units += byte >= 0xF0U ? 2 : 1;
  }
  return "~m~" + std::to_string(units) + "~m~" + std::string(content);
}

std::vector<std::string> methods(std::string_view payload) {
  std::vector<std::string> out;
  // An object without "m" shows as "?", so it stays visible in the comparison.
  for (const auto& message : parse_tv_messages(payload)) out.push_back(message.value("m", "?"));
  return out;
}

struct FrameCase {
  const char* name;
  std::string payload;
  std::vector<std::string> methods;
};

TEST(TvFrames, PayloadsYieldTheirJsonObjectsInOrder) {
  // The chat text holds a complete frame header inside a JSON string, so only one "chat" message
  // may come out.
  const std::string chat_line =
      R"({"m":"chat","p":["look ~m~30~m~{\"m\":\"place_order\",\"p\":[]}"]})";
  const std::vector<FrameCase> cases = {
      {"two frames", frame(R"({"m":"a"})") + frame(R"({"m":"b"})"), {"a", "b"}},
      {"heartbeat between",
       frame(R"({"m":"a"})") + frame("~h~12") + frame(R"({"m":"b"})"),
       {"a", "b"}},
      {"list and number contents", frame("[1,2]") + frame("42") + frame(R"({"m":"c"})"), {"c"}},
      {"not JSON", frame("{broken") + frame(R"({"m":"d"})"), {"d"}},
      {"length past the end takes the rest", "~m~999~m~" + std::string(R"({"m":"e"})"), {"e"}},
      {"length cuts the content short", "~m~5~m~" + std::string(R"({"m":"f"})"), {}},
      {"accented letters count one each",
       frame(R"({"m":"g","p":["ação"]})") + frame(R"({"m":"h"})"),
       {"g", "h"}},
      {"a pictograph counts two",
       frame(R"({"m":"i","p":["📈"]})") + frame(R"({"m":"j"})"),
       {"i", "j"}},
      {"a header inside a content is text", frame(chat_line), {"chat"}},
      {"text before and between frames",
       "junk" + frame(R"({"m":"k"})") + "~m~x~m~" + frame(R"({"m":"l"})"),
       {"k", "l"}},
      {"empty payload", "", {}},
  };
  // The case name goes into the failure message.
  for (const auto& c : cases) EXPECT_EQ(methods(c.payload), c.methods) << c.name;
}

TEST(TvFrames, LengthInCodeUnitsEndsExactlyAtThePictograph) {
  // Counted in bytes, the length 3 would cut "📈" (4 bytes) and the "x" after it would be lost.
  const std::string payload = "~m~3~m~📈x~m~2~m~{}";
  // Offsets and sizes are byte positions in the payload: the first frame starts at byte 7, after
  // "~m~3~m~", and is 5 bytes long.
  const auto frames = split_tv_frames(payload);
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_EQ(payload.substr(frames[0].offset, frames[0].size), "📈x");
  EXPECT_EQ(payload.substr(frames[1].offset, frames[1].size), "{}");
}

}  // namespace
}  // namespace korvane::tradingview
