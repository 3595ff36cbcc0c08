/*
 * Reads the DevTools target list, picks the TradingView pages to attach to, flags request URLs
 * that look like trades and checks debugger WebSocket addresses. It also turns URLs, request
 * bodies and decoded JSON into log text that shows names, kinds and sizes but no values.
 * parse_targets produces the list that choose_tradingview_pages filters. The log helpers share
 * printable_name, joined_names and after_authority, and each one bounds its output. CdpCommands
 * numbers commands from its own counter, so one instance serves one session.
 */
#include "tradingview/cdp_rules.hpp"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>

#include "tradingview/tv_frames.hpp"
#include "util/text.hpp"

namespace korvane::tradingview {
namespace {

// Substrings of URLs served by the desktop app's own shell; a page whose URL holds any of them is
// skipped even when it is on the site host.
constexpr std::array<std::string_view, 4> kShellPaths = {"/app/", "/renderer-services/",
                                                         "/new-tab/", "rendererInitialData"};
// Matched as substrings of the lowercased path and query, so "execut" catches both execute and
// execution, and "close" also matches words such as closed.
constexpr std::array<std::string_view, 8> kTradeWords = {"paper",  "trading", "order", "position",
                                                         "broker", "execut",  "close", "place"};
constexpr std::size_t kNamesShown = 200;  // characters of member names in one log line

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// Gives "" when the member is absent or is not a string, so a target with a numeric or missing url
// still parses, with "" in that field.
std::string text_member(const Json& target, const char* name) {
  const auto it = target.find(name);
  return it != target.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A member name as a log line may show it: printable ASCII only, at most 40 characters.
std::string printable_name(std::string_view name) {
  std::string out;
  // The cut at 40 counts bytes, and each byte outside 0x20..0x7E becomes '?', including each byte
  // of a multi-byte UTF-8 character.
  for (const char c : name.substr(0, 40)) out += c >= 0x20 && c < 0x7F ? c : '?';
  return out;
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
    // The check runs after each append, so the cut may fall inside a name or a separator; the
    // output is at most kNamesShown characters plus "...".
    if (out.size() > kNamesShown) return out.substr(0, kNamesShown) + "...";
  }
  return out;
}

// "a=1&token=x" -> its field names
std::vector<std::string> form_names(std::string_view body) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // Reads at most 50 fields. For "a=1&token=x" the first field ends at 3, giving "a"; the second
  // runs to the end, giving "token". A trailing '&' ends the loop, but "a&&b" yields an empty name
  // in the middle.
  while (start < body.size() && names.size() < 50) {
    auto end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const auto field = body.substr(start, end - start);
    // A field without '=' keeps its whole text as the name, because find returns npos and substr
    // then takes everything.
    names.push_back(printable_name(field.substr(0, field.find('='))));
    start = end + 1;
  }
  return names;
}

// The part of a URL after its authority: path, query and fragment ("" when it is not a URL).
std::string_view after_authority(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url;
  const auto path_start = url.find_first_of("/?#", scheme_end + 3);
  return path_start == std::string_view::npos ? std::string_view() : url.substr(path_start);
}

}  // namespace

// Counts characters by their start bytes, meaning any byte not of the form 10xxxxxx. The text is
// cut just before the start byte of character number count+1, so a multi-byte character is kept or
// dropped whole. For "héllo" with count 2 the cut is at byte 3, giving "hé".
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
  // A non-array answer gives no targets and non-object items are skipped, so a malformed answer
  // never throws here.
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

std::vector<CdpTarget> choose_tradingview_pages(const std::vector<CdpTarget>& targets) {
  const auto chart = std::string(kSiteHost) + "/chart";
  std::vector<CdpTarget> charts;
  std::optional<CdpTarget> fallback;
  for (const auto& target : targets) {
    // Only page targets are considered; every other target type in the list is skipped.
    if (target.type != "page") continue;
    if (std::any_of(kShellPaths.begin(), kShellPaths.end(),
                    [&](std::string_view part) { return contains(target.url, part); })) {
      continue;
    }
    if (contains(target.url, chart)) {
      charts.push_back(target);
    } else if (!fallback && contains(target.url, kSiteHost)) {
      fallback = target;
    }
  }
  if (charts.empty() && fallback) charts.push_back(*fallback);
  return charts;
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
  // The limit is 200 UTF-8 characters, not 200 bytes.
  return first_chars(kept, 200);
}

std::string shape_for_log(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string> names;
    for (const auto& [name, member] : value.items()) {
      names.push_back(printable_name(name));
      // At most 50 names are taken from an object, and joined_names then shortens the joined text
      // further.
      if (names.size() >= 50) break;
    }
    return "{" + joined_names(names) + "}";
  }
  if (value.is_array()) {
    std::string out = "[" + std::to_string(value.size()) + " item(s)";
    // The first element is described only when it is an object, as in "[3 item(s): {id, qty}]";
    // that object's members are not descended into.
    if (!value.empty() && value.front().is_object()) out += ": " + shape_for_log(value.front());
    return out + "]";
  }
  // Scalars and null show only their JSON type name.
  return value.type_name();
}

std::string body_for_log(std::string_view body) {
  // The size is the byte length of the raw body. JSON that parses to something other than a
  // structured value falls through to the form check.
  std::string size = std::to_string(body.size()) + " bytes";
  try {
    const auto value = json_text::parse_input(body, kMaxCdpMessageBytes);
    if (value.is_structured()) return "JSON " + shape_for_log(value) + ", " + size;
  } catch (const json_text::InvalidJson&) {
    // Not JSON (or too deep to show): perhaps a form.
  }
  // Any '=' makes the body count as a form, so the names listed are whatever precedes '=' in each
  // '&'-separated field.
  if (body.find('=') != std::string_view::npos) {
    return "form {" + joined_names(form_names(body)) + "}, " + size;
  }
  return size;
}

std::string CdpCommands::next(std::string_view method, const Json& params) {
  // The id is taken before the increment, so the first command gets 1, and last_id() reads that
  // same id afterwards.
  Json command = {{"id", next_id_++}, {"method", method}};
  // Params are left out only when null; an empty object is still sent.
  if (!params.is_null()) command["params"] = params;
  return json_text::cdp_command(command);
}

}  // namespace korvane::tradingview
