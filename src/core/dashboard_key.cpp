/*
 * Holds the dashboard's per-install secret and gates requests on it. load_or_create reads the key
 * file, or writes a fresh random key there owner-only, and check_dashboard_key then lets a request
 * through only when carried_by finds a matching key in a bearer header or the cookie. A `GET
 * /?key=` visit with the right key is answered by a 303 that stores the key as a cookie. Every
 * refusal goes through key_required, which answers 401 as JSON for /api/ paths and as the HTML
 * help page elsewhere.
 */
#include "core/dashboard_key.hpp"

#include <algorithm>

#include "core/signal_input.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "util/logging.hpp"
#include "util/py_format.hpp"
#include "util/text.hpp"

namespace korvane {
namespace {

// 40 characters of A-Z, a-z, 0-9: about 238 bits, and safe in an address and a cookie as is.
constexpr std::size_t kKeyLength = 40;
// A stored key is accepted from 32 characters up, although new keys are 40; a 35-character key
// file is kept as it is.
constexpr std::size_t kShortestUsableKey = 32;
// A year: the trader's bookmark of the dashboard keeps working between openings from the tray.
constexpr std::string_view kCookieLifetime = "31536000";

const logging::Logger& key_log() {
  static const logging::Logger log("korvane.config");
  return log;
}

// An empty or short text fails on length before any character is looked at; one byte outside ASCII
// letters and digits, such as '-', rejects the whole key.
bool is_usable_key(std::string_view text) {
  return text.size() >= kShortestUsableKey && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

// The page a browser without the key meets. It loads nothing (the service's policy allows only
// its own files, and those need the key too).
constexpr std::string_view kKeyRequiredPage = R"(<!doctype html>
<html lang="pt-BR">
<head><meta charset="utf-8"><title>Korvane — abra pelo ícone da bandeja</title></head>
<body>
<h1>Korvane</h1>
<p>Este endereço precisa da chave do Dashboard. Abra o Dashboard pelo ícone do Korvane na bandeja
do sistema (perto do relógio): <b>Abrir Dashboard</b>. Num servidor sem bandeja, o endereço com a
chave é impresso quando o Korvane inicia (<code>make run</code>) e a chave fica em
<code>Config/dashboard.key</code>, ao lado do programa.</p>
<hr>
<p lang="en">This address needs the dashboard key. Open the dashboard from Korvane's icon in the
system tray (near the clock): <b>Open Dashboard</b>. On a server without a tray, the address with
the key is printed when Korvane starts (<code>make run</code>), and the key is kept in
<code>Config/dashboard.key</code> beside the program.</p>
</body>
</html>
)";

http::Response key_required(const http::Request& request) {
  const auto segments = http::path_segments(request.path);
  // Only a first path segment exactly equal to "api" gets JSON, so "/api/positions" gets JSON
  // while "/" and "/apix" get the page.
  auto answer =
      !segments.empty() && segments.front() == "api"
          ? http::Response::json(
                401, {{"error",
                       "Dashboard key required: open the dashboard from Korvane's tray icon, or "
                       "send Authorization: Bearer <the key in Config/dashboard.key>"}})
          : http::Response::text(401, std::string(kKeyRequiredPage), "text/html; charset=utf-8");
  // Both 401 forms carry the challenge.
  answer.set_header("WWW-Authenticate", R"(Bearer realm="Korvane")");
  return answer;
}

// The value of the cookie `name` in a Cookie header ("a=1; korvane_key=...").
std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  // Splits on ';', trims each pair and compares the text before its first '=' with `name`; the
  // first match wins, its value may be empty, and a pair without '=' is passed over. For "a=1;
  // korvane_key=abc", "a=1" is skipped, the prefix through ';' is dropped, and "abc" is returned.
  while (!header.empty()) {
    const auto end = header.find(';');
    const auto pair = text::trim(header.substr(0, end));
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      return std::string(pair.substr(equals + 1));
    }
    // The last pair has no ';' after it.
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

DashboardKey DashboardKey::load_or_create(const std::filesystem::path& file) {
  // An unreadable or missing file falls through to making a new key.
  if (const auto stored = text::read_file_bytes(file)) {
    // Trimming drops the newline that creation writes after the key.
    const auto key = text::trim(*stored);
    if (is_usable_key(key)) {
      // Owner-only again, in case a copy or an unpacked backup widened it.
      platform::make_owner_only_file(file);
      return DashboardKey(std::string(key));
    }
    // Only the file name is logged, never the key text.
    key_log().warning("The dashboard key in %s is not usable; a new one replaces it.",
                      file.filename().string());
  }
  // Failures here and in the writes below propagate as exceptions, so no DashboardKey exists
  // without a stored key.
  auto key = platform::random_token(kKeyLength);
  std::filesystem::create_directories(file.parent_path());
  // Created owner-only before the key goes in, so it is never readable by others.
  platform::make_owner_only_file(file);
  platform::overwrite_in_place(file, key + "\n");
  key_log().info("🔑 A new dashboard key was made (%s).", file.filename().string());
  return DashboardKey(std::move(key));
}

bool DashboardKey::matches(std::string_view candidate) const {
  return constant_time_equal(candidate, value_);
}

// A bearer header wins over the cookie even when its key is wrong. The scheme is matched
// case-insensitively, and a header that trims to just "Bearer", or uses another scheme, falls
// through to the cookie.
std::optional<std::string> DashboardKey::carried_by(const http::Request& request) {
  if (const auto authorization = request.header("Authorization")) {
    const std::string_view value = text::trim(*authorization);
    constexpr std::string_view kScheme = "bearer ";
    if (value.size() > kScheme.size() &&
        text::ascii_lower(value.substr(0, kScheme.size())) == kScheme) {
      // Spaces between the scheme and the key are trimmed, so "Bearer   abc" yields "abc".
      return std::string(text::trim(value.substr(kScheme.size())));
    }
  }
  if (const auto cookies = request.header("Cookie")) return cookie_value(*cookies, kCookieName);
  return std::nullopt;
}

std::string DashboardKey::dashboard_address(int port) const {
  return py_format("http://127.0.0.1:%d/?key=%s", port, value_);
}

std::optional<http::Response> check_dashboard_key(const http::Request& request,
                                                  const DashboardKey& key) {
  // Only an exact `GET /` with a key query takes the cookie-setting path; a wrong key there is
  // refused at once, whatever cookie the request also carries.
  if (request.method == "GET" && request.path == "/") {
    if (const auto offered = request.query_value("key")) {
      if (!key.matches(*offered)) return key_required(request);
      // Empty body; the browser follows Location to `/`, now sending the cookie.
      auto answer = http::Response::text(303, "", "text/plain; charset=utf-8");
      answer.set_header("Location", "/");
      answer.set_header("Set-Cookie",
                        py_format("%s=%s; HttpOnly; SameSite=Strict; Path=/; "
                                  "Max-Age=%s",
                                  DashboardKey::kCookieName, key.value(), kCookieLifetime));
      return answer;
    }
  }
  // Every other request, `GET /` without a key query included, passes only with a carried key that
  // matches.
  if (const auto carried = DashboardKey::carried_by(request); carried && key.matches(*carried)) {
    return std::nullopt;
  }
  return key_required(request);
}

}  // namespace korvane
