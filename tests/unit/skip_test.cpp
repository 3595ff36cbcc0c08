#include "model/skip.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

// The texts the dispatch results, the trade log's DISPATCH lines and the dry run carry: the
// dashboard and the stored trade logs read them, so each stays as written.
TEST(Skip, EachReasonIsWrittenAsTheResultsHaveAlwaysNamedIt) {
  const struct {
    Skip skip;
    const char* text;
  } cases[] = {
      {Skip::disabled, "disabled"},
      {Skip::offline, "offline"},
      {Skip::paused, "paused"},
      {Skip::empty_symbol, "empty_symbol"},
      {Skip::unusable_symbol, "unusable_symbol"},
      {Skip::daily_loss_limit, "daily_loss_limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(skip_text(c.skip)), c.text);
}

}  // namespace
}  // namespace korvane
