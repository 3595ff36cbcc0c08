/*
 * Checks how numbers are read from a JSON body and how stop distances and price values are formed.
 * parse_float takes numbers, padded exponent text and true as 1.0, and falls back to the given
 * default for bad text, lists, "nan", null and missing members. parse_number rejects infinity,
 * whether it is stored or written as overflowing text.
 */
#include "core/signal_input.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "model/symbol_rules.hpp"

namespace korvane {
namespace {

TEST(SignalInput, NumberParsingAndStopDistances) {
  const Json body = Json::parse(
      R"({"n": 1.5, "t": " 2.5e1 ", "b": true, "bad": "abc", "l": [1], "nan": "nan", "z": null})");
  struct Case {
    const char* member;
    double want;
  } cases[] = {{"n", 1.5}, {"t", 25.0}, {"b", 1.0}, {"bad", -1},
               {"l", -1},  {"nan", -1}, {"z", -1},  {"absent", -1}};
  for (const auto& c : cases) EXPECT_EQ(parse_float(body, c.member, -1), c.want) << c.member;
  EXPECT_FALSE(parse_number(nullptr));
  const Json infinite = std::numeric_limits<double>::infinity(), infinite_text = "1e999";
  EXPECT_FALSE(parse_number(&infinite));
  EXPECT_FALSE(parse_number(&infinite_text));

  // With a zero first argument the distance is 0.2% of the second (95000 gives 190). Otherwise it
  // is the gap between the two (96000 and 95000 give 1000). A zero second argument gives no value.
  EXPECT_DOUBLE_EQ(*stop_distance(0, 95000), 190.0);
  EXPECT_DOUBLE_EQ(*stop_distance(96000, 95000), 1000.0);
  EXPECT_DOUBLE_EQ(*stop_distance(0, 100000), 200.0);
  EXPECT_FALSE(stop_distance(96000, 0));
  EXPECT_EQ(json_text::line(price_value(0)), "0");
  EXPECT_EQ(json_text::line(price_value(95000)), "95000.0");
}

}  // namespace
}  // namespace korvane
