#pragma once

#include <string>
#include <string_view>

namespace korvane::model {

// A symbol (or any text field of an order) may hold neither a comma (it would shift the NT8
// fields after it) nor a control character, C0 or C1 (it could end the line and forge another
// order or log line), and must be UTF-8. Such text is refused where it enters.
bool is_safe_symbol(std::string_view symbol);

// The symbol without its exchange prefix ("FX:EURUSD" gives "EURUSD"): the capture sends it so,
// the Paper Trading service writes the prefix.
std::string short_symbol(std::string_view symbol);

}  // namespace korvane::model
