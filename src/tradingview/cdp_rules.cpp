#include "tradingview/cdp_rules.hpp"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>

#include "util/text.hpp"

namespace korvane::tradingview {
namespace {

constexpr std::array<std::string_view, 4> kShellPaths = {"/app/", "/renderer-services/",
                                                         "/new-tab/", "rendererInitialData"};
constexpr std::array<std::string_view, 8> kTradeWords = {"paper",  "trading", "order", "position",
                                                         "broker", "execut",  "close", "place"};
constexpr std::array<std::string_view, 6> kCredentialWords = {"token",   "password", "secret",
                                                              "session", "auth",     "cookie"};
constexpr std::string_view kMask = "***";

std::string text_member(const Json& target, const char* name) {
  const auto it = target.find(name);
  return it != target.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

bool names_credential(std::string_view name) {
  const auto lower = text::ascii_lower(name);
  return std::any_of(kCredentialWords.begin(), kCredentialWords.end(),
                     [&](std::string_view word) { return contains(lower, word); });
}

void mask_members(Json& value) {
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      if (names_credential(name)) {
        member = kMask;
      } else {
        mask_members(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) mask_members(item);
  }
}

// "a=1&token=x" -> "a=1&token=***"
std::string mask_form_fields(std::string_view body) {
  std::string out;
  std::size_t start = 0;
  while (start <= body.size()) {
    auto end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const auto field = body.substr(start, end - start);
    const auto eq = field.find('=');
    if (!out.empty() || start > 0) out += '&';
    if (eq != std::string_view::npos && names_credential(field.substr(0, eq))) {
      out.append(field.substr(0, eq + 1)).append(kMask);
    } else {
      out.append(field);
    }
    start = end + 1;
  }
  return out;
}

// The part of a URL after its authority: path, query and fragment ("" when it is not a URL).
std::string_view after_authority(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url;
  const auto path_start = url.find_first_of("/?#", scheme_end + 3);
  return path_start == std::string_view::npos ? std::string_view() : url.substr(path_start);
}

}  // namespace

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0U) != 0x80U) {
      if (chars == count) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

std::vector<CdpTarget> parse_targets(const Json& list) {
  std::vector<CdpTarget> targets;
  if (!list.is_array()) return targets;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    targets.push_back({.type = text_member(item, "type"),
                       .url = text_member(item, "url"),
                       .title = text_member(item, "title"),
                       .id = text_member(item, "id"),
                       .web_socket_debugger_url = text_member(item, "webSocketDebuggerUrl")});
  }
  return targets;
}

std::optional<CdpTarget> choose_tradingview_page(const std::vector<CdpTarget>& targets) {
  const auto chart = std::string(kSiteHost) + "/chart";
  std::optional<CdpTarget> fallback;
  for (const auto& target : targets) {
    if (target.type != "page") continue;
    if (std::any_of(kShellPaths.begin(), kShellPaths.end(),
                    [&](std::string_view part) { return contains(target.url, part); })) {
      continue;
    }
    if (contains(target.url, chart)) return target;
    if (!fallback && contains(target.url, kSiteHost)) fallback = target;
  }
  return fallback;
}

bool is_trade_url(std::string_view url) {
  auto rest = after_authority(url);
  rest = rest.substr(0, rest.find('#'));
  const auto lower = text::ascii_lower(rest);
  return std::any_of(kTradeWords.begin(), kTradeWords.end(),
                     [&](std::string_view word) { return contains(lower, word); });
}

bool is_trusted_debugger_url(std::string_view url, int cdp_port) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const auto host = text::ascii_lower(parsed->encoded_host());
  return parsed->scheme() == "ws" && (host == "127.0.0.1" || host == "localhost") &&
         parsed->has_port() && parsed->port() == std::to_string(cdp_port) &&
         !parsed->has_userinfo();
}

std::string url_for_log(std::string_view url) {
  const auto rest = after_authority(url);
  const auto cut = rest.find_first_of("?#");
  const auto kept =
      cut == std::string_view::npos ? url : url.substr(0, url.size() - rest.size() + cut);
  return first_chars(kept, 200);
}

std::string body_for_log(std::string_view body) {
  std::string masked;
  try {
    auto value = json_text::parse(body);
    if (!value.is_structured()) throw std::invalid_argument("scalar");
    mask_members(value);
    masked = json_text::line(value);
  } catch (const std::exception&) {
    masked = mask_form_fields(body);
  }
  return first_chars(masked, 500);
}

std::string CdpCommands::next(std::string_view method, const Json& params) {
  Json command = {{"id", next_id_++}, {"method", method}};
  if (!params.is_null()) command["params"] = params;
  return json_text::cdp_command(command);
}

}  // namespace korvane::tradingview
