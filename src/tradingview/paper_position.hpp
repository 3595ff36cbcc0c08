#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/json_text.hpp"

namespace korvane::tradingview {

// The accounts answer of the Paper Trading service as a list: a list as it is; an object's
// `d` (or the object itself) when that is a list, or a list of it when it is an object with
// an `id`; anything else an empty list.
std::vector<Json> accounts_list(const Json& answer);

// The positions answer: an object's `d` when present, otherwise the object itself; any other
// value unchanged. The poll goes on only when this is a list.
Json positions_value(const Json& answer);

// "BUY" for BUY or LONG, "SELL" for SELL or SHORT (compared in upper case); nullopt otherwise.
std::optional<std::string> side_action(const std::string& side_upper);

// One entry of the positions list, read.
struct PaperPosition {
  std::string key;         // the entry's `id` as text; "" (no id) means the entry is ignored
  std::string symbol;      // `symbol`, else `instrument`
  double price = 0;        // `price`, else `avgPrice` (the last price seen)
  double avg_price = 0;    // `avgPrice`, else `price` (the entry price, for the stop distance)
  std::string side;        // `side` in upper case
  double quantity = 0.01;  // |`qty`|, else |`amount`|; only logged
  double stop = 0;         // `stopLoss`, else `sl`: the stop level
  double target = 0;       // `takeProfit`, else `tp`: the target level
};

// An entry that cannot be used: `key` names it in the warning and remembers it (a stable
// fingerprint when it has no usable id), `why` says what is wrong.
struct BadEntry {
  std::string key;
  std::string why;
};

struct ReadEntry {
  std::optional<PaperPosition> position;  // set when the entry is usable
  std::optional<BadEntry> bad;            // set when it is not
};

// Reads one entry. Numbers must be JSON numbers (null counts as absent); side and symbol must
// be text, and the symbol one that is safe to hand to a terminal. An entry without id gives
// neither a position nor a bad entry: it is ignored.
ReadEntry read_position(const Json& entry);

// |avgPrice − stopLoss| when both are known, none otherwise: the stop distance the lot sizer
// is given.
std::optional<double> stop_distance_of(const PaperPosition& position);

// A key or symbol from the service as it may be shown in a log line.
std::string printable(const std::string& text);

}  // namespace korvane::tradingview
