/*
 * Checks base64 against fixed pairs, covering one and two padding characters, the empty string and
 * the bytes 0 and 255.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Base64, RoundTripAndRejects) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff", 2), "AP8="}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64::encode(bytes), text);
    EXPECT_EQ(base64::decode(text), bytes);
  }
  // Rejected inputs include too little padding, too much padding, data after padding and a
  // character outside the alphabet.
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9!"})
    EXPECT_FALSE(base64::decode(bad)) << bad;
}

}  // namespace
}  // namespace korvane
