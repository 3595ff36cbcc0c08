/*
 * Recognises broker trade requests among captured HTTP requests and turns their bodies into JSON
 * objects. http_trade_kind classifies by method and by the lowercased path and query. For DELETE,
 * PUT and PATCH it uses REST path shapes; for POST it uses keywords or a final "orders" segment.
 * position_id_in_url takes the id from a .../positions/<id> path. decode_http_body tries JSON
 * first and falls back to form decoding, unless the parser refused the text as too deep or too
 * large.
 */
#include "tradingview/http_trade.hpp"

#include <array>
#include <boost/url/params_view.hpp>
#include <string>

#include "tradingview/tv_frames.hpp"
#include "util/text.hpp"

namespace korvane::tradingview {
namespace {

// The URL without its scheme and host.
std::string_view path_and_query(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  const auto path = url.find('/', scheme + 3);
  return path == std::string_view::npos ? std::string_view() : url.substr(path);
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const auto word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<Json> decode_form(std::string_view body) {
  boost::urls::encoding_opts options;
  // '+' decodes to a space, as HTML forms encode it.
  options.space_as_plus = true;
  Json form = Json::object();
  try {
    const boost::urls::params_view params(boost::core::string_view(body.data(), body.size()),
                                          options);
    for (const auto& param : params) {
      // A key with no '=' or with an empty value is skipped, so "a=&b=2" gives {"b": "2"}.
      if (!param.has_value || param.value.empty()) continue;
      // A key or value that is not valid UTF-8 after decoding rejects the whole body, rather than
      // putting bytes into a JSON string.
      if (!json_text::is_utf8(param.key) || !json_text::is_utf8(param.value)) return std::nullopt;
      auto it = form.find(param.key);
      // The first value is stored as text, a second turns it into a two-element list and later
      // ones append, so "s=a&s=b&s=c" gives {"s": ["a", "b", "c"]}.
      if (it == form.end()) {
        form[param.key] = param.value;
      } else if (it->is_array()) {
        it->push_back(param.value);
      } else {
        *it = Json::array({*it, param.value});
      }
    }
  } catch (const std::exception&) {
    // Any exception while reading the parameters gives nullopt.
    return std::nullopt;
  }
  return form;
}

}  // namespace

std::optional<HttpTradeKind> http_trade_kind(std::string_view url, std::string_view method) {
  const auto full = text::ascii_lower(path_and_query(url));
  // Query and fragment are cut only for the path tests; the keyword tests below use `full`, which
  // still holds the query.
  const std::string lower = full.substr(0, full.find_first_of("?#"));
  // The path's last two segments, for the REST shapes.
  const auto last_slash = lower.find_last_of('/');
  const std::string last = last_slash == std::string::npos ? lower : lower.substr(last_slash + 1);
  // `parent` is the segment before the last one, and is empty when there is no slash or the only
  // slash is the first byte. "/api/orders/17" gives last "17" and parent "orders".
  const std::string parent =
      last_slash == std::string::npos || last_slash == 0
          ? std::string()
          : lower.substr(lower.find_last_of('/', last_slash - 1) + 1,
                         last_slash - lower.find_last_of('/', last_slash - 1) - 1);
  if (method == "DELETE") {
    // A trailing slash leaves `last` empty, so "/orders/" is no cancel.
    if (!last.empty() && parent == "orders") return HttpTradeKind::cancel;
    if (!last.empty() && parent == "positions") return HttpTradeKind::close;
    return std::nullopt;
  }
  if (method == "PUT" || method == "PATCH") {
    if (!last.empty() && parent == "orders") return HttpTradeKind::modify;
    return std::nullopt;
  }
  // Only POST reaches the keyword tests; GET and every other method are never trades.
  if (method != "POST") return std::nullopt;
  // A POST to a path whose final segment is "orders" is a new order even with no keyword, as in
  // POST /v1/accounts/5/orders.
  if (last == "orders") return HttpTradeKind::order;
  // Order keywords are tested before close and modify keywords, so a URL holding both
  // "place_order" and "close_position" counts as an order.
  if (contains_any(full, {"placeorder", "place_order", "create_order", "createorder"}))
    return HttpTradeKind::order;
  if (contains_any(full, {"closeposition", "close_position", "close_trade"}))
    return HttpTradeKind::close;
  if (contains_any(full, {"modifyorder", "modify_order", "modifyposition", "modify_position"}))
    return HttpTradeKind::modify;
  return std::nullopt;
}

std::string position_id_in_url(std::string_view url) {
  auto path = path_and_query(url);
  path = path.substr(0, path.find_first_of("?#"));
  const auto slash = path.find_last_of('/');
  // A slash at 0 means a single segment such as "/positions", which has no parent.
  if (slash == std::string_view::npos || slash == 0) return {};
  const auto parent_slash = path.find_last_of('/', slash - 1);
  const auto parent_start = parent_slash == std::string_view::npos ? 0 : parent_slash + 1;
  // The parent is compared lowercased, but the returned id keeps its case: "/Positions/AbC" gives
  // "AbC", and a trailing slash gives "".
  if (text::ascii_lower(path.substr(parent_start, slash - parent_start)) != "positions") return {};
  return std::string(path.substr(slash + 1));
}

std::optional<Json> decode_http_body(std::string_view body) {
  try {
    auto value = json_text::parse_input(body, kMaxCdpMessageBytes);
    // Valid JSON that is not an object, such as a list or a number, gives nullopt and is not
    // retried as a form.
    if (value.is_object()) return value;
    return std::nullopt;
  } catch (const json_text::InvalidJson& e) {
    // Deep or oversized text is refused whole (the error reaches the caller): a form reading
    // of it would be no safer to copy or log. Anything else may be a form.
    using Why = json_text::InvalidJson::Why;
    if (e.why() == Why::too_deep || e.why() == Why::too_large) throw;
  }
  // Reached after any other JSON error, as for "qty=1&symbol=X".
  return decode_form(body);
}

}  // namespace korvane::tradingview
