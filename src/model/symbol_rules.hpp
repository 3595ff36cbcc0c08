#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/json_text.hpp"

namespace korvane::model {

// A symbol (or any text field of an order) may hold neither a comma (it would shift the NT8
// fields after it) nor a control character, C0 or C1 (it could end the line and forge another
// order or log line), and must be UTF-8. Such text is refused where it enters.
bool is_safe_symbol(std::string_view symbol);

// Empty or blanks only. To the Expert Advisor an order without a symbol means "every
// position": an order whose source named a symbol never leaves with such a one.
bool is_blank_symbol(std::string_view symbol);

// The symbol itself when a log line or an answer can show it safely, else "(not printable)".
std::string printable_symbol(std::string_view symbol);

// The keys of a symbol map (TradingView symbol to terminal symbol, as `symbol_map` holds it)
// whose target is no symbol: not text, empty or blank. Such a pair is refused where it is
// saved and skipped where it is read. Empty for a value that is not an object.
std::vector<std::string> keys_without_target(const Json& map);

// The symbol without its exchange prefix ("FX:EURUSD" gives "EURUSD"): the capture sends it so,
// the Paper Trading service writes the prefix.
std::string short_symbol(std::string_view symbol);

}  // namespace korvane::model
