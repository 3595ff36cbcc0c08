/*
 * Performs one HTTPS GET per call of exchange_once, choosing a WinHTTP session by walking the
 * proxy steps that proxy_steps gives for the address and the user's Internet Options. Each step
 * opens its own kind of session: direct, the automatic script or WPAD answer, the user's named
 * proxy, WinHTTP's automatic mode, or the machine default. The first session that opens is used.
 * The automatic look-up shares one long-lived resolver session and a process-wide rest time, so
 * after a failed look-up later calls skip that step for five minutes. The exchange turns every
 * WinHTTP failure into error text in the response, reads the body under one overall deadline and
 * size cap, and hands a redirect's Location back to the caller instead of following it.
 */
#include <windows.h>
// winhttp.h builds on the types windows.h declares.
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "platform/https_client_rules.hpp"
#include "platform/win32/wide.hpp"
#include "util/text.hpp"

namespace korvane::platform {
namespace {

// Owns one WinHTTP handle and closes it at scope end; copying is deleted so each handle is closed
// once. In exchange_once the session, connection and request are declared in that order, so they
// close in reverse: the request first, the session last.
struct InternetHandle {
  HINTERNET handle = nullptr;
  explicit InternetHandle(HINTERNET h) : handle(h) {}
  ~InternetHandle() {
    if (handle) WinHttpCloseHandle(handle);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  explicit operator bool() const { return handle != nullptr; }
};

// Reads GetLastError, so it must be called right after the failing WinHTTP call. Four codes get a
// fixed phrase; any other code names the step, e.g. step "connecting" with code N gives
// "connecting failed (WinHTTP error N)".
std::string failure_text(const char* step) {
  const DWORD code = GetLastError();
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // Wine's WinHTTP reports the socket's own time-out
      return "timed out";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the host name could not be resolved";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "the TLS certificate or handshake was refused";
    default:
      return std::string(step) + " failed (WinHTTP error " + std::to_string(code) + ")";
  }
}

// Fits the duration into the int range WinHTTP time-outs take, with a floor of 1 ms: 0 or a
// negative value gives 1, 3000 stays 3000, and anything above 2147483647 is cut to that.
int clamp_ms(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::max<long long>(1, std::min<long long>(timeout.count(), 0x7fffffff)));
}

// Two calls. The first asks only for the size and is expected to fail with
// ERROR_INSUFFICIENT_BUFFER; any other outcome, or a size of 0, gives an empty string. The size is
// in bytes, so it is divided by sizeof(wchar_t) for the string length, and the second call sets
// size to the bytes actually copied.
std::wstring header_value(HINTERNET request, DWORD query) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

// Converts a string that WinHTTP allocated to narrow text and frees it with GlobalFree, so each
// pointer may be passed here only once; a null pointer gives an empty string.
std::string take_text(LPWSTR text) {
  if (!text) return {};
  std::string out = win32::narrow(text);
  GlobalFree(text);
  return out;
}

// The user's Internet Options; nullopt when they cannot be read.
std::optional<UserProxySettings> user_proxy_settings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
  UserProxySettings settings;
  settings.auto_detect = config.fAutoDetect != FALSE;
  settings.auto_config_url = take_text(config.lpszAutoConfigUrl);
  settings.proxy = take_text(config.lpszProxy);
  settings.bypass = take_text(config.lpszProxyBypass);
  return settings;
}

// One session for every proxy look-up: WinHTTP keeps the PAC file and the WPAD answer with it.
HINTERNET proxy_resolver() {
  // Created once on first use through the static initialiser; the session itself uses no proxy and
  // a 5 s limit on each of its four time-outs. It is never closed. A failed open stays nullptr for
  // the life of the process, which makes every automatic look-up skip at once.
  static const HINTERNET session = [] {
    HINTERNET opened = WinHttpOpen(L"Korvane", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0);
    if (opened) WinHttpSetTimeouts(opened, 5000, 5000, 5000, 5000);
    return opened;
  }();
  return session;
}

// A network without WPAD answers every look-up with a failure after its DNS and DHCP queries:
// after one, the automatic settings rest for a while instead of slowing each request.
constexpr std::chrono::minutes kAutoProxyRest{5};
// Steady-clock tick count until which open_auto_proxy_session returns nullptr without a look-up; 0
// means no rest. It is atomic so that concurrent requests can read and set it without a lock.
std::atomic<std::chrono::steady_clock::rep> auto_proxy_rests_until{0};

// Empty proxy or bypass text becomes WinHTTP's no-name constant, so the same helper opens both
// proxy and no-proxy sessions.
HINTERNET open_session(DWORD access, const std::wstring& proxy, const std::wstring& bypass) {
  return WinHttpOpen(L"Korvane", access, proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
                     bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(), 0);
}

// A session whose proxy the user's automatic settings give for `url`; nullptr when they give
// none.
HINTERNET open_auto_proxy_session(const std::string& url, const UserProxySettings& user) {
  // Compares raw tick counts from the same steady clock. While the rest lasts, or when the
  // resolver session could not be opened, this step yields nullptr and the next proxy step is
  // tried.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (now < auto_proxy_rests_until.load() || !proxy_resolver()) return nullptr;
  const std::wstring script = win32::widen(user.auto_config_url);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  // WPAD discovery asks both DHCP and DNS. A configured script URL is added alongside it, so
  // WinHTTP gets whichever of the two the user has turned on.
  if (user.auto_detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!script.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
  }
  options.fAutoLogonIfChallenged = TRUE;  // a PAC file behind the company's sign-on
  WINHTTP_PROXY_INFO info{};
  // Any failed look-up starts the rest. For example, a failure at time T keeps the automatic step
  // off for every request until T plus 5 minutes.
  if (!WinHttpGetProxyForUrl(proxy_resolver(), win32::widen(url).c_str(), &options, &info)) {
    auto_proxy_rests_until =
        (std::chrono::steady_clock::now() + kAutoProxyRest).time_since_epoch().count();
    return nullptr;
  }
  const std::wstring proxy = info.lpszProxy ? info.lpszProxy : L"";
  const std::wstring bypass = info.lpszProxyBypass ? info.lpszProxyBypass : L"";
  // WinHTTP allocated these strings. They are copied into the wstrings above before being freed,
  // so the new session is opened from the copies.
  if (info.lpszProxy) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
  // "DIRECT" from the script is an answer too: no proxy for this address.
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || proxy.empty()) {
    return open_session(WINHTTP_ACCESS_TYPE_NO_PROXY, {}, {});
  }
  return open_session(WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy, bypass);
}

// The session for `url`, through the proxy the steps find first.
HINTERNET open_session_for(const std::string& url) {
  // Read on every call, so a change to the Internet Options reaches the next request. The
  // auto_proxy and user_proxy steps dereference user without a check, which requires proxy_steps
  // to offer them only when the settings were read.
  const auto user = user_proxy_settings();
  for (const auto step : proxy_steps(url, user)) {
    HINTERNET session = nullptr;
    switch (step) {
      case ProxyStep::direct:
        session = open_session(WINHTTP_ACCESS_TYPE_NO_PROXY, {}, {});
        break;
      case ProxyStep::auto_proxy:
        session = open_auto_proxy_session(url, *user);
        break;
      case ProxyStep::user_proxy:
        session = open_session(WINHTTP_ACCESS_TYPE_NAMED_PROXY, win32::widen(user->proxy),
                               win32::widen(user->bypass));
        break;
      case ProxyStep::automatic:
        // Refused before Windows 8.1.
        session = open_session(WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, {}, {});
        break;
      case ProxyStep::machine_default:
        session = open_session(WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, {}, {});
        break;
    }
    // The first step that opens a session wins. A step that returns nullptr falls through to the
    // next one, and nullptr after the last step makes exchange_once report that the session could
    // not be opened.
    if (session) return session;
  }
  return nullptr;
}

}  // namespace

// Returns rather than throws: every failure becomes status 0 with error text and an empty
// location. The deadline is fixed before the session opens, so the body loop's remaining time also
// counts the time spent connecting and waiting for the head.
SingleExchange exchange_once(const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::chrono::milliseconds timeout, std::size_t max_body_bytes) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + timeout;
  SingleExchange out;
  // Returns a copy of out after replacing the response and clearing location. It calls
  // failure_text, so it too must run straight after the failing call.
  auto fail = [&out](const char* step) {
    out.response = HttpsResponse{.status = 0, .body = {}, .error = failure_text(step)};
    out.location.clear();
    return out;
  };

  std::wstring wide_url = win32::widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A null pointer with a non-zero length makes WinHttpCrackUrl point into wide_url instead of
  // copying, so host and path are built from wide_url's own buffer.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) return fail("reading the address");
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  InternetHandle session(open_session_for(url));
  if (!session) return fail("opening the HTTP session");
  const int ms = clamp_ms(timeout);
  // The same clamped time-out covers name resolution, connecting, sending and receiving on this
  // session.
  WinHttpSetTimeouts(session.handle, ms, ms, ms, ms);
  InternetHandle connection(WinHttpConnect(session.handle, host.c_str(), parts.nPort, 0));
  if (!connection) return fail("connecting");
  InternetHandle request(WinHttpOpenRequest(connection.handle, L"GET", path.c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return fail("opening the request");
  // Redirects are the caller's decision; cookies are only those the caller sends.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request.handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  // Waiting for the answer's head has a time-out of its own (Wine leaves it unlimited).
  auto response_ms = static_cast<DWORD>(ms);
  WinHttpSetOption(request.handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms,
                   sizeof response_ms);
  DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(request.handle, WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies);

  std::wstring header_block;
  for (const auto& [name, value] : headers)
    header_block += win32::widen(std::string(name).append(": ").append(value).append("\r\n"));
  // A header length of -1 tells WinHTTP that the block is null-terminated.
  if (!WinHttpSendRequest(
          request.handle,
          header_block.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_block.c_str(),
          header_block.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return fail("sending the request");
  }
  if (!WinHttpReceiveResponse(request.handle, nullptr)) return fail("receiving the answer");

  // WINHTTP_QUERY_FLAG_NUMBER returns the status as a DWORD, so size starts as the DWORD's byte
  // count.
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail("reading the status");
  }
  std::string body;
  // Each pass sets the receive time-out to what remains of the deadline before waiting for data.
  // For example, a 10 s exchange whose head took 7 s leaves at most 3 s for the next chunk. An
  // available count of zero means the body is complete.
  for (;;) {
    // The body shares the deadline of the whole exchange.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      SetLastError(ERROR_WINHTTP_TIMEOUT);
      return fail("reading the body");
    }
    auto left_ms = static_cast<DWORD>(clamp_ms(left));
    WinHttpSetOption(request.handle, WINHTTP_OPTION_RECEIVE_TIMEOUT, &left_ms, sizeof left_ms);
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.handle, &available)) return fail("reading the body");
    if (available == 0) break;
    // Checked before reading, so a body of exactly max_body_bytes is accepted and one byte more
    // turns the whole answer into an error with status 0. Location stays empty because it is only
    // set after the loop.
    if (body.size() + available > max_body_bytes) {
      out.response = HttpsResponse{
          .status = 0,
          .body = {},
          .error = "the answer's body exceeds " + std::to_string(max_body_bytes) + " bytes"};
      return out;
    }
    const std::size_t start = body.size();
    body.resize(start + available);
    DWORD read = 0;
    if (!WinHttpReadData(request.handle, body.data() + start, available, &read)) {
      return fail("reading the body");
    }
    // Shrinks the string to the bytes actually read, which may be fewer than were announced.
    body.resize(start + read);
  }
  out.response.status = static_cast<int>(status);
  out.response.body = std::move(body);
  // Only 3xx answers fill location. The header's byte count can include a terminating null, which
  // the loop below trims after narrowing.
  if (status >= 300 && status < 400) {
    out.location = win32::narrow(header_value(request.handle, WINHTTP_QUERY_LOCATION));
    while (!out.location.empty() && (out.location.back() == L'\0')) out.location.pop_back();
  }
  return out;
}

}  // namespace korvane::platform
