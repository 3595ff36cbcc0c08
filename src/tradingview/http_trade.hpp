#pragma once

#include <optional>
#include <string_view>

#include "util/json_text.hpp"

namespace korvane::tradingview {

// What a captured POST asks of the broker, by the words of its URL's path and query.
enum class HttpTradeKind { order, close, modify };

// The kind of a trade URL; nullopt for every other POST (a saved layout or a watchlist may
// carry a `symbol` too, and is no trade). The host is not looked at.
std::optional<HttpTradeKind> http_trade_kind(std::string_view url);

// A POST body as an object: JSON, else form-encoded text (a key given once maps to its text,
// a repeated key to the list of its texts, empty values dropped). nullopt when it is neither
// or not an object.
std::optional<Json> decode_http_body(std::string_view body);

}  // namespace korvane::tradingview
