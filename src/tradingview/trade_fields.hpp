#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/symbol_rules.hpp"
#include "util/json_text.hpp"

namespace korvane::tradingview {

// The part of a symbol after its last ":" (the exchange prefix dropped), else the whole text.
using model::short_symbol;

// +1 for buy, long, 1; -1 for sell, short, s, -1 (any case); nullopt for anything else.
std::optional<int> side_direction(std::string_view side_text);

// What one order, execution or position item of TradingView's traffic says about a trade.
struct TradeFields {
  std::string symbol;            // short form, never empty
  std::string side;              // the side text found, lower-cased, possibly empty
  std::optional<int> direction;  // from `side`; nullopt when the side is unknown
  double quantity = 0;           // absolute; 0 when none
  double sl = 0, tp = 0;         // the order's own stop loss and take profit; 0 when none
  double price = 0;              // 0 when none
  bool resting = false;          // a limit or stop order: it trades only when it fills
  std::optional<bool> filled;    // what its status says, when it has one
  bool refused = false;          // its status says rejected or cancelled
  bool protective = false;       // a bracket's stop or target: it names a parent order/position
  std::string account;           // the broker account it names, "" when none
  std::vector<std::string> ids;  // "order:…", "execution:…", "position:…"
  bool has_order_id = false;
};

// Reads an item; nullopt when it is not an object or names no symbol. Values are looked up
// under alternative keys, and in the item's `v` object for some. Throws std::runtime_error
// when a quantity, stop level or symbol is present but of the wrong kind (the caller reports
// the item). `stopPrice` and `limitPrice` are the trigger prices of resting orders, never
// stops; `type` names a side only when it holds a side word (its numbers are order types).
// `id_kind` says what the item's own `id` names: "order" in an order message, "execution" in
// an execution.
std::optional<TradeFields> extract_trade_fields(const Json& item,
                                                std::string_view id_kind = "order");

// The first present value of `symbol` keys a close or modify names: `instrument`, `symbol`,
// `ticker`, in short form; empty when none.
std::string close_symbol(const Json& item);

// A value that counts: not null, false, 0, "", [] or {}.
bool present(const Json* value);

}  // namespace korvane::tradingview
