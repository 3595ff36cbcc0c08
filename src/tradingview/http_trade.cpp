#include "tradingview/http_trade.hpp"

#include <array>
#include <boost/url/params_view.hpp>
#include <string>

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
  options.space_as_plus = true;
  Json form = Json::object();
  try {
    const boost::urls::params_view params(boost::core::string_view(body.data(), body.size()),
                                          options);
    for (const auto& param : params) {
      if (!param.has_value || param.value.empty()) continue;
      if (!json_text::is_utf8(param.key) || !json_text::is_utf8(param.value)) return std::nullopt;
      auto it = form.find(param.key);
      if (it == form.end()) {
        form[param.key] = param.value;
      } else if (it->is_array()) {
        it->push_back(param.value);
      } else {
        *it = Json::array({*it, param.value});
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return form;
}

}  // namespace

std::optional<HttpTradeKind> http_trade_kind(std::string_view url) {
  const auto lower = text::ascii_lower(path_and_query(url));
  if (contains_any(lower, {"placeorder", "place_order", "create_order", "createorder"}))
    return HttpTradeKind::order;
  if (contains_any(lower, {"closeposition", "close_position", "close_trade"}))
    return HttpTradeKind::close;
  if (contains_any(lower, {"modifyorder", "modify_order", "modifyposition", "modify_position"}))
    return HttpTradeKind::modify;
  return std::nullopt;
}

std::optional<Json> decode_http_body(std::string_view body) {
  try {
    auto value = json_text::parse(body);
    if (value.is_object()) return value;
    return std::nullopt;
  } catch (const std::exception&) {
    // Not JSON: perhaps a form.
  }
  return decode_form(body);
}

}  // namespace korvane::tradingview
