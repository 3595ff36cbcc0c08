#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_server.hpp"

namespace korvane {

// The per-install key every dashboard request carries. Being local is not enough: a forwarder
// that adds no proxy header (nginx's plain proxy_pass, netsh portproxy, socat, a TCP tunnel)
// makes any stranger look local. The key lives in Config/dashboard.key, readable by its owner
// only; the tray and the browser opener open the dashboard with it, which turns it into a
// cookie. Immutable once made: read from any thread.
class DashboardKey {
 public:
  // The cookie the browser keeps the key in.
  static constexpr std::string_view kCookieName = "korvane_key";

  // The key in `file`, or a new random one written there (owner-only) when the file is missing
  // or holds no usable key. Throws when a new key cannot be made or stored: a dashboard
  // without its key would refuse its owner.
  static DashboardKey load_or_create(const std::filesystem::path& file);

  explicit DashboardKey(std::string value) : value_(std::move(value)) {}

  const std::string& value() const { return value_; }
  // Compared in constant time.
  bool matches(std::string_view candidate) const;

  // The key a request carries: `Authorization: Bearer <key>`, else the cookie.
  static std::optional<std::string> carried_by(const http::Request& request);

  // The address that opens the dashboard in a browser and leaves the key there as a cookie.
  std::string dashboard_address(int port) const;

 private:
  std::string value_;
};

// The dashboard's gate for a request that passed the local checks: nothing when it carries the
// key; for `GET /?key=<key>` a 303 to `/` that sets the cookie (so the key leaves the address
// bar); otherwise 401, a page that says how to open the dashboard (JSON for /api/ routes).
[[nodiscard]] std::optional<http::Response> check_dashboard_key(const http::Request& request,
                                                                const DashboardKey& key);

}  // namespace korvane
