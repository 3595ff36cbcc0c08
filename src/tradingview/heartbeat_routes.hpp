#pragma once

#include <string_view>

#include "http/http_server.hpp"
#include "tradingview/tv_status.hpp"

namespace korvane::tradingview {

// Whether an Origin is one of TradingView's own pages: https://tradingview.com or
// https://<name>.tradingview.com, on the default port.
bool is_tradingview_origin(std::string_view origin);

// POST /api/cdp_heartbeat (the monitor script's report, always {"status": "ok"}) and its CORS
// preflight. The script posts from the TradingView page, so TradingView's origins get the CORS
// answers; another origin is refused (403).
void add_heartbeat_routes(http::Router& router, CaptureControl& capture, int port);

}  // namespace korvane::tradingview
