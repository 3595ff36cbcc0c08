/*
 * Tests the text forms that `json_text` writes and its two parsers. One document is written as an
 * indented file, a signal file, a compact HTTP answer, a one-line form and a command form. The
 * forms differ in indentation, separators, key order and whether non-ASCII and control characters
 * are escaped. `parse` keeps key order and number kinds. `parse_input` applies size, depth and
 * UTF-8 limits and reports which one failed through `InvalidJson::why`.
 */
#include "util/json_text.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace korvane {
namespace {

struct RealCase {
  double value;
  const char* text;
};

class RealText : public testing::TestWithParam<RealCase> {};

TEST_P(RealText, ShortestRoundTripWithPointOrExponent) {
  EXPECT_EQ(json_text::real(GetParam().value), GetParam().text);
}

// Whole values keep a trailing ".0". Exponent form is used from 1e16 upward and below 1e-4, with a
// signed exponent of at least two digits, as in "1e-05". Other values get the shortest digits that
// read back to the same double.
INSTANTIATE_TEST_SUITE_P(
    Forms, RealText,
    testing::Values(RealCase{0.0, "0.0"}, RealCase{95000.0, "95000.0"}, RealCase{0.1, "0.1"},
                    RealCase{1e-05, "1e-05"}, RealCase{0.0001, "0.0001"}, RealCase{1e16, "1e+16"},
                    RealCase{1e15, "1000000000000000.0"}, RealCase{-12.5, "-12.5"},
                    RealCase{0.004999999999999893, "0.004999999999999893"},
                    RealCase{1.5e300, "1.5e+300"}, RealCase{123456.789, "123456.789"},
                    RealCase{2.5e-07, "2.5e-07"}));

TEST(JsonText, NumbersKeepTheirKind) {
  const Json doc = Json::parse(R"({"i": 3, "r": 3.0, "u": 9091, "neg": -1, "x": 0.05})");
  // Integers stay integers and floats stay floats, even 3.0. The one-line form keeps key order and
  // uses ", " and ": " separators.
  EXPECT_EQ(json_text::line(doc), R"({"i": 3, "r": 3.0, "u": 9091, "neg": -1, "x": 0.05})");
  // A non-finite value has no JSON number form and is written as null.
  EXPECT_EQ(json_text::real(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonText, EveryFormOfOneDocument) {
  Json doc = Json::object();
  doc["symbol"] = "ÉURUSD📡";
  doc["lot"] = 0.1;
  doc["a"] = Json::array({1, 2.0});
  doc["empty"] = Json::object();
  doc["text"] = "line\nbreak \"q\"";

  // The file form indents by two spaces, keeps insertion order, and writes UTF-8 as it is.
  EXPECT_EQ(json_text::file_text(doc),
            "{\n  \"symbol\": \"ÉURUSD📡\",\n  \"lot\": 0.1,\n  \"a\": [\n    1,\n    2.0\n  ],\n"
            "  \"empty\": {},\n  \"text\": \"line\\nbreak \\\"q\\\"\"\n}");
  // The signal file form escapes non-ASCII characters, and a character beyond the BMP becomes a
  // surrogate pair.
  EXPECT_EQ(json_text::signal_file_text(Json{{"symbol", "ÉURUSD📡"}}),
            "{\n  \"symbol\": \"\\u00c9URUSD\\ud83d\\udce1\"\n}");
  // The HTTP answer is compact, with sorted keys and escapes for all non-ASCII characters.
  EXPECT_EQ(json_text::http_answer(doc),
            R"({"a":[1,2.0],"empty":{},"lot":0.1,"symbol":"\u00c9URUSD\ud83d\udce1",)"
            R"("text":"line\nbreak \"q\""})");
  EXPECT_EQ(json_text::line(doc),
            "{\"symbol\": \"ÉURUSD📡\", \"lot\": 0.1, \"a\": [1, 2.0], \"empty\": {}, "
            "\"text\": \"line\\nbreak \\\"q\\\"\"}");
  EXPECT_EQ(json_text::cdp_command(Json{{"id", 1}, {"m", "ç"}}), R"({"id": 1, "m": "\u00e7"})");
}

TEST(JsonText, ControlCharactersAreEscapedInEveryForm) {
  const Json doc = {{"k", std::string("a\x01\x7f", 3)}};
  // The one-line form escapes characters below 0x20 but leaves 0x7f raw, while the signal file
  // form escapes 0x7f as well.
  EXPECT_EQ(json_text::line(doc), "{\"k\": \"a\\u0001\x7f\"}");
  EXPECT_EQ(json_text::signal_file_text(doc), "{\n  \"k\": \"a\\u0001\\u007f\"\n}");
}

TEST(JsonText, ParseKeepsOrderAndRejectsBrokenText) {
  const Json doc = json_text::parse(R"({"z": 1, "a": 2.0})");
  // Insertion order survives parsing, so "z" stays first even though it sorts last.
  EXPECT_EQ(doc.begin().key(), "z");
  EXPECT_TRUE(doc["a"].is_number_float());
  EXPECT_THROW(json_text::parse("{\"a\": "), Json::parse_error);
  // Invalid UTF-8 inside a string is a parse error.
  EXPECT_THROW(json_text::parse("{\"a\": \"\xff\"}"), Json::parse_error);
}

TEST(JsonText, OutsideTextIsBoundedInDepthAndSizeBeforeItIsBuilt) {
  using Why = json_text::InvalidJson::Why;
  // Builds depth levels of nested arrays, for example nested(2) gives "[[]]".
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  const struct {
    std::string text;
    std::size_t max_bytes;
    std::optional<Why> refused;  // nullopt: parses
  } cases[] = {
      {nested(64), json_text::kMaxInputBytes, std::nullopt},
      {nested(65), json_text::kMaxInputBytes, Why::too_deep},
      {"{\"a\": " + nested(400000) + "}", 2 * json_text::kMaxInputBytes, Why::too_deep},
      {std::string(1000, '[') + "\"", json_text::kMaxInputBytes, Why::too_deep},  // unfinished
      {"[\"" + std::string(100, '[') + "\"]", json_text::kMaxInputBytes, std::nullopt},
      {R"(["\")" + std::string(100, '{') + "\"]", json_text::kMaxInputBytes, std::nullopt},
      {"[1, 2]", 6, std::nullopt},
      {"[1, 2]", 5, Why::too_large},
      {"[\"\xff\"]", json_text::kMaxInputBytes, Why::not_utf8},
      {"[1,", json_text::kMaxInputBytes, Why::syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    try {
      (void)json_text::parse_input(c.text, c.max_bytes);
      EXPECT_FALSE(c.refused);
    } catch (const json_text::InvalidJson& e) {
      ASSERT_TRUE(c.refused) << e.what();
      EXPECT_EQ(e.why(), *c.refused) << e.what();
    }
  }
}

TEST(JsonText, Utf8Validation) {
  // The last three cases fail for the reasons given next to them: a sequence cut short, an
  // overlong encoding and an encoded surrogate.
  EXPECT_TRUE(json_text::is_utf8("plain ç 📡"));
  EXPECT_FALSE(json_text::is_utf8("\xff"));
  EXPECT_FALSE(json_text::is_utf8("\xc3"));          // cut short
  EXPECT_FALSE(json_text::is_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(json_text::is_utf8("\xed\xa0\x80"));  // surrogate
}

}  // namespace
}  // namespace korvane
