/*
 * Checks extract_trade_fields, which reads a TradingView item into symbol, direction, quantity,
 * stops, price, ids and fill state, also looking inside a nested 'v' object. Also checks
 * short_symbol, which drops an exchange prefix. An item without a symbol, or one that is not an
 * object, yields no result, while a field of the wrong kind throws for the caller to report.
 */
#include "tradingview/trade_fields.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace korvane::tradingview {
namespace {

// Starts every case with a symbol, which extraction needs before it returns anything; keys in
// extra override it.
Json item(Json extra) {
  Json out = {{"symbol", "BINANCE:BTCUSDT"}};
  for (auto& [key, value] : extra.items()) out[key] = value;
  return out;
}

TEST(TradeFields, SidesAndDirections) {
  struct Case {
    Json fields;
    std::optional<int> direction;
  };
  // side, direction or type may carry the side as a word, an abbreviation, or ±1 in text or number
  // form. Anything else, including 2 and the empty string, gives no direction. A type holding an
  // order kind does not hide a side given in another key.
  const std::vector<Case> cases = {
      {{{"side", "sell"}}, -1},
      {{{"side", "Short"}}, -1},
      {{{"side", "s"}}, -1},
      {{{"side", "-1"}}, -1},
      {{{"side", -1}}, -1},
      {{{"side", "buy"}}, 1},
      {{{"side", "LONG"}}, 1},
      {{{"side", 1}}, 1},
      {{{"direction", "sell"}}, -1},
      {{{"type", "sell"}}, -1},
      {{{"v", {{"side", "buy"}}}}, 1},
      {{{"side", "limit"}}, std::nullopt},
      {{{"side", 2}}, std::nullopt},
      {{{"side", ""}}, std::nullopt},
      {Json::object(), std::nullopt},
      {{{"type", "limit"}, {"side", "sell"}}, -1},
      // An order type is no side: 1 is a limit order, not a buy.
      {{{"type", 1}}, std::nullopt},
      {{{"type", "market"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto fields = extract_trade_fields(item(c.fields));
    ASSERT_TRUE(fields) << c.fields.dump();
    EXPECT_EQ(fields->direction, c.direction) << c.fields.dump();
  }
}

TEST(TradeFields, QuantitiesStopsAndOrderTypes) {
  struct Case {
    Json fields;
    double quantity, sl, tp;
    bool resting;
  };
  // Quantity is made positive, and a zero qty gives way to filledQty. Stop and limit orders count
  // as resting, and their trigger prices are not taken as sl or tp. Numeric type 4 is resting,
  // while 2 is not.
  const std::vector<Case> cases = {
      {{{"qty", -3}}, 3, 0, 0, false},
      {Json::object(), 0, 0, 0, false},
      {{{"v", {{"amount", "2.5"}}}}, 2.5, 0, 0, false},
      {{{"qty", 0}, {"filledQty", 4}}, 4, 0, 0, false},
      {{{"stopLoss", 90}, {"takeProfit", "110"}}, 0, 90, 110, false},
      // Trigger prices of resting orders are not stops.
      {{{"type", "stop"}, {"stopPrice", 95}}, 0, 0, 0, true},
      {{{"orderType", "limit"}, {"limitPrice", 99}}, 0, 0, 0, true},
      {{{"type", 4}}, 0, 0, 0, true},
      {{{"type", 2}}, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    const auto fields = extract_trade_fields(item(c.fields));
    ASSERT_TRUE(fields) << c.fields.dump();
    EXPECT_EQ(fields->quantity, c.quantity) << c.fields.dump();
    EXPECT_EQ(fields->sl, c.sl) << c.fields.dump();
    EXPECT_EQ(fields->tp, c.tp) << c.fields.dump();
    EXPECT_EQ(fields->resting, c.resting) << c.fields.dump();
  }
}

TEST(TradeFields, SymbolPriceAndIds) {
  // The ticker's prefix is cut, and the unconvertible top-level price is skipped in favour of v's
  // avgPrice. Each id is tagged with the given kind ('execution:e1') or as an order ('order:77').
  const auto fields = extract_trade_fields({{"ticker", "NASDAQ:AAPL"},
                                            {"price", "x"},
                                            {"v", {{"avgPrice", 187.5}}},
                                            {"id", "e1"},
                                            {"orderId", 77},
                                            {"status", "filled"}},
                                           "execution");
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->symbol, "AAPL");
  EXPECT_EQ(fields->price, 187.5);  // a price that does not convert is passed over
  EXPECT_EQ(fields->ids, (std::vector<std::string>{"execution:e1", "order:77"}));
  EXPECT_TRUE(fields->has_order_id);
  EXPECT_EQ(fields->filled, true);

  EXPECT_FALSE(extract_trade_fields({{"side", "buy"}}));
  EXPECT_FALSE(extract_trade_fields(Json::array({1})));
  // A numeric status of 6 is not read as filled, unlike the text 'filled' above.
  EXPECT_EQ(extract_trade_fields({{"symbol", "X"}, {"status", 6}})->filled, false);
}

TEST(TradeFields, WrongKindsThrowForTheCallerToReport) {
  // Unlike a price, a quantity that does not convert throws. So do a non-object v, an array symbol
  // and an object sl.
  for (const Json& bad :
       {Json{{"symbol", "X"}, {"qty", "abc"}}, Json{{"symbol", "X"}, {"v", 3}},
        Json{{"symbol", Json::array({"a", "b"})}}, Json{{"symbol", "X"}, {"sl", {{"a", 1}}}}}) {
    EXPECT_THROW(extract_trade_fields(bad), std::runtime_error) << bad.dump();
  }
}

TEST(TradeFields, ShortSymbol) {
  // The text after the last colon is kept; with no colon it is the whole text, and with a trailing
  // colon it is empty.
  EXPECT_EQ(short_symbol("CME_MINI:ES1!"), "ES1!");
  EXPECT_EQ(short_symbol("A:B:C"), "C");
  EXPECT_EQ(short_symbol("EURUSD"), "EURUSD");
  EXPECT_EQ(short_symbol("X:"), "");
}

}  // namespace
}  // namespace korvane::tradingview
