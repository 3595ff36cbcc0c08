#pragma once

#include <optional>

#include "core/http_server.hpp"

namespace korvane {

// Who may talk to the service. It listens on all interfaces for TradingView's webhook, so:
// - every route but POST /webhook answers local requests only: a loopback peer that carries
//   no Forwarded, X-Forwarded-For or X-Real-IP header (a proxy or tunnel on this machine
//   would forward strangers);
// - those routes also refuse a Host other than 127.0.0.1, localhost or [::1] on the service
//   port (DNS rebinding);
// - a state-changing /api/ request whose Origin is present and is not the dashboard's own
//   origin is refused (a cross-site page must not close positions or log out), except
//   POST /api/cdp_heartbeat, which the monitor script posts from the TradingView page.
// Answers 403 for a refused request, nothing for an allowed one.
[[nodiscard]] std::optional<http::Response> check_request(const http::Request& request, int port);

// A loopback peer with no proxy header: the request comes from this machine.
bool is_local_request(const http::Request& request);

// Installs check_request as the server's guard.
void install_request_guard(http::Server& server, int port);

}  // namespace korvane
