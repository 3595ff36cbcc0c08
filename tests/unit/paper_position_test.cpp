/*
 * Checks the readers of paper-position answers. accounts_list and positions_value unwrap answers
 * with or without a d member. side_action maps side words to BUY or SELL. read_position builds a
 * position from one entry, reports a reason and a key for an unusable entry, and ignores an entry
 * without an id.
 */
#include "tradingview/paper_position.hpp"

#include <gtest/gtest.h>

namespace korvane::tradingview {
namespace {

Json j(const char* text) {
  return json_text::parse(text);
}

TEST(PaperPosition, AnswerShapes) {
  struct Case {
    const char* answer;
    std::size_t accounts;   // entries of the accounts list
    const char* positions;  // what the positions answer gives
  };
  // A list counts entry by entry, and a lone object counts as one account only when it has an id.
  // A d member is unwrapped for both readers. Without d, positions_value returns the answer
  // unchanged, even text or null.
  const Case cases[] = {
      {R"([{"id": 1}, {"id": 2}])", 2, R"([{"id": 1}, {"id": 2}])"},
      {R"({"d": [{"id": 123}]})", 1, R"([{"id": 123}])"},
      {R"({"id": 7, "name": "Paper"})", 1, R"({"id": 7, "name": "Paper"})"},
      {R"({"d": {"id": 7}})", 1, R"({"id": 7})"},
      {R"({"s": "ok"})", 0, R"({"s": "ok"})"},
      {R"({"d": "text"})", 0, R"("text")"},
      {R"("text")", 0, R"("text")"},
      {"null", 0, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accounts_list(j(c.answer)).size(), c.accounts) << c.answer;
    EXPECT_EQ(positions_value(j(c.answer)), j(c.positions)) << c.answer;
  }
}

TEST(PaperPosition, SideWords) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"BUY", "BUY"}, {"LONG", "BUY"}, {"SELL", "SELL"}, {"SHORT", "SELL"},
      {"FLAT", {}},   {"", {}},        {"B", {}},
  };
  for (const auto& [side, action] : cases) EXPECT_EQ(side_action(side), action) << side;
  // A side read from an entry is upper-cased, so long becomes LONG.
  EXPECT_EQ(read_position(j(R"({"id": "p", "side": "long"})")).position->side, "LONG");
}

TEST(PaperPosition, MembersAndTheirFallBacks) {
  // The symbol falls back to instrument and the price to avgPrice. An amount of -3 gives quantity
  // 3, a null sl gives stop 0, and with stop 0 there is no stop distance.
  auto p = read_position(j(R"({"id": 42, "instrument": "FX:EURUSD", "avgPrice": 1.1,
      "side": "sell", "amount": -3, "sl": null, "takeProfit": 1.0})"))
               .position;
  ASSERT_TRUE(p);
  EXPECT_EQ(p->key, "42");
  EXPECT_EQ(p->symbol, "FX:EURUSD");
  EXPECT_EQ(p->price, 1.1);
  EXPECT_EQ(p->quantity, 3);
  EXPECT_EQ(p->stop, 0);
  EXPECT_EQ(p->target, 1.0);
  EXPECT_EQ(stop_distance_of(*p), std::nullopt);

  // With both price and avgPrice present, price is the one reported, giving a distance of 1.1 -
  // 1.085 = 0.015. Having no quantity member gives the default 0.01.
  p = read_position(j(R"({"id": "a", "symbol": "X", "price": 1.2, "avgPrice": 1.1,
      "stopLoss": 1.085})"))
          .position;
  ASSERT_TRUE(p);
  EXPECT_EQ(p->price, 1.2);
  EXPECT_NEAR(*stop_distance_of(*p), 0.015, 1e-12);  // from the entry price, not the last one
  EXPECT_EQ(p->quantity, 0.01);
}

TEST(PaperPosition, UnusableEntriesAreNamedAndIdLessOnesIgnored) {
  const std::pair<const char*, const char*> bad[] = {
      {R"([1, 2])", "not an object"},
      {R"({"id": "p1", "side": 1})", "its side is not text"},
      {R"({"id": "p1", "qty": "2"})", "its quantity is not a number"},
      {R"({"id": "p1", "price": "1.1"})", "its price is not a number"},
      {R"({"id": "p1", "stopLoss": true})", "its stop is not a number"},
      {R"({"id": "p1", "tp": [1]})", "its target is not a number"},
      {R"({"id": "p1", "symbol": "EUR,USD"})", "its symbol holds a comma or a control character"},
      {R"({"id": {"x": 1}})", "its id is neither text nor a number"},
  };
  for (const auto& [entry, why] : bad) {
    const auto read = read_position(j(entry));
    ASSERT_TRUE(read.bad) << entry;
    EXPECT_FALSE(read.position);
    EXPECT_EQ(read.bad->why, why);
    EXPECT_FALSE(read.bad->key.empty());
  }
  // An entry with no id still gets a key, and the same one on every read.
  EXPECT_EQ(read_position(j("[1, 2]")).bad->key, read_position(j("[1, 2]")).bad->key);
  // When the id is readable, the key is that id even though another member is bad.
  EXPECT_EQ(read_position(j(R"({"id": "p1", "qty": "2"})")).bad->key, "p1");
  // A missing or empty id makes the entry neither a position nor a bad entry; it is dropped
  // without a reason.
  for (const char* ignored : {R"({"symbol": "X"})", R"({"id": "", "side": "BUY"})"}) {
    const auto read = read_position(j(ignored));
    EXPECT_FALSE(read.position || read.bad) << ignored;
  }
}

}  // namespace
}  // namespace korvane::tradingview
