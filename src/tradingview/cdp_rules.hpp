#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_text.hpp"

namespace korvane::tradingview {

// The web host of TradingView's pages, as the page choice looks for it in a target's URL.
inline constexpr std::string_view kSiteHost = "tradingview.com";

// One CDP target as the /json list gives it (a missing text member reads as "").
struct CdpTarget {
  std::string type;
  std::string url;
  std::string title;
  std::string id;
  std::string web_socket_debugger_url;

  // What tells attached pages apart: the id, or the WebSocket address when there is none.
  [[nodiscard]] const std::string& key() const { return id.empty() ? web_socket_debugger_url : id; }
};

// The targets of a /json answer; anything that is not a list of objects gives none.
std::vector<CdpTarget> parse_targets(const Json& list);

// The TradingView pages to attach to: every chart page (each window of the desktop app may
// trade), else the first other page of the site; pages of the desktop app's own shell ("/app/",
// "/new-tab/", ...) never.
std::vector<CdpTarget> choose_tradingview_pages(const std::vector<CdpTarget>& targets);

// Whether a request URL looks like a trade: a trade word in its path or query. The host is
// left out, since "trading" is in the site's own host name.
bool is_trade_url(std::string_view url);

// Only a debugger address on this machine's loopback and on the debugging port is trusted: a
// program answering on the port must not steer the capture to another address.
bool is_trusted_debugger_url(std::string_view url, int cdp_port);

// A request URL as the log shows it: no query or fragment (they may carry tokens), at most
// 200 characters.
std::string url_for_log(std::string_view url);

// A request body as the log shows it: its kind, member (or form field) names and size, never
// a value ("JSON {symbol, side, qty}, 48 bytes").
std::string body_for_log(std::string_view body);

// A decoded value's shape for the log: member names of an object, the length of a list (with
// the names of its first object), else the kind. No values.
std::string shape_for_log(const Json& value);

// The commands of one CDP session: one line of JSON each, ids 1, 2, 3, ... in sending order.
class CdpCommands {
 public:
  // The text of the next command; `params` is left out when it is null.
  std::string next(std::string_view method, const Json& params = nullptr);
  // The id the last command took (0 before the first).
  [[nodiscard]] int last_id() const { return next_id_ - 1; }

 private:
  int next_id_ = 1;
};

// The first `count` characters of UTF-8 `text` (never a cut inside a character).
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace korvane::tradingview
