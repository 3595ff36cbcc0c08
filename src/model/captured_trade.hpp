#pragma once

#include <optional>
#include <string>

#include "util/json_text.hpp"

namespace korvane::model {

// A trade decoded from TradingView Desktop's traffic, as the fan-out receives it. Three forms:
// an entry (BUY or SELL), a CLOSE and a MODIFY of the stops. `symbol` is always the short form.
inline constexpr const char* kCapturedSource = "cdp_network";

// `side` is the side text found, lower-cased; `lot` the quantity traded in TradingView (the
// fan-out sizes every terminal by its own settings and does not read it).
Json captured_entry(const std::string& action, const std::string& symbol, const std::string& side,
                    std::optional<double> lot, double sl, double tp, double price);
Json captured_close(const std::string& symbol);
// `sl` and `tp` as they came (numbers from JSON, texts from a form body).
Json captured_modify(const std::string& symbol, const Json& sl, const Json& tp);

}  // namespace korvane::model
