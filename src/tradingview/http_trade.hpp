#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json_text.hpp"

namespace korvane::tradingview {

// What a captured POST asks of the broker, by the words of its URL's path and query.
enum class HttpTradeKind { order, close, modify, cancel };

// The kind of a trade request by its method and URL; nullopt for every other request (a saved
// layout or a watchlist may carry a `symbol` too, and is no trade). The host is not looked at.
// Besides the words of a POST's URL, REST-shaped brokers: POST .../orders (place), PUT or
// PATCH .../orders/<id> (modify), DELETE .../orders/<id> (cancel) or .../positions/<id> (close).
std::optional<HttpTradeKind> http_trade_kind(std::string_view url,
                                             std::string_view method = "POST");

// The <id> of a REST broker's .../positions/<id> URL, as it stands; "" for any other URL.
std::string position_id_in_url(std::string_view url);

// A POST body as an object: JSON, else form-encoded text (a key given once maps to its text,
// a repeated key to the list of its texts, empty values dropped). nullopt when it is neither
// or not an object. Text nested too deep or too large to parse throws json_text::InvalidJson.
std::optional<Json> decode_http_body(std::string_view body);

}  // namespace korvane::tradingview
