#pragma once

#include <optional>

#include "core/dashboard_key.hpp"
#include "http/http_server.hpp"

namespace korvane {

// Who may talk to the service. It listens on all interfaces for TradingView's webhook, so:
// - every route but POST /webhook answers local requests only: a loopback peer that carries
//   no proxy header (a proxy or tunnel on this machine would forward strangers);
// - those routes also refuse a Host other than 127.0.0.1, localhost or [::1] on the service
//   port (DNS rebinding); on ports 80 and 443 the host alone too (a browser leaves the default
//   port out);
// - they need the dashboard key (see DashboardKey): a forwarder on this machine that adds no
//   proxy header would otherwise make a stranger local. POST /webhook and the TradingView
//   page's heartbeat route do without it;
// - a state-changing /api/ request (any method but GET, HEAD and OPTIONS) must carry
//   X-Korvane-Request: 1 and, when it has a body, declare it as JSON (the import: a multipart
//   form). A form cannot send that header and a cross-site fetch only after a preflight that is
//   never granted, so no other page can change anything. An Origin that is present must be the
//   dashboard's own. POST /api/cdp_heartbeat is exempt: the monitor script posts it from the
//   TradingView page.
// Answers 403 for a refused request (a refused state change logs one WARNING), 401 without the
// key (or the key's 303, see check_dashboard_key), nothing for an allowed one.
[[nodiscard]] std::optional<http::Response> check_request(const http::Request& request, int port,
                                                          const DashboardKey& key);

// A loopback peer with no proxy header: the request comes from this machine.
bool is_local_request(const http::Request& request);

// Only a browser sends Origin or Sec-Fetch-* (TradingView's sender sends neither), and a web
// page cannot know the webhook secret: while none is set, such a webhook is refused with 403 (the
// caller tells it). With a secret set these headers are ignored (the secret decides); Referer
// alone never refuses (some senders fill it in).
[[nodiscard]] std::optional<http::Response> refuse_browser_webhook(const http::Request& request,
                                                                   bool secret_set);

// While no secret is set, a webhook must declare its body as JSON: a form or another engine's
// simple request cannot (TradingView does for a JSON message). 403 otherwise (the caller tells it).
[[nodiscard]] std::optional<http::Response> refuse_undeclared_webhook(const http::Request& request,
                                                                      bool secret_set);

// Installs check_request as the server's guard; `key` outlives the server.
void install_request_guard(http::Server& server, int port, const DashboardKey& key);

}  // namespace korvane
