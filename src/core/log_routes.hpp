#pragma once

#include "core/event_stream.hpp"
#include "http/http_server.hpp"

namespace korvane {

// GET /api/stream, GET /api/logs (the ring, oldest first) and POST /api/log (a line from the
// dashboard page, logged through korvane.frontend).
void add_log_routes(http::Server& server, EventStream& events);

// Feeds every captured log line to the stream as a "log" event.
void connect_log_ring(EventStream& events);

}  // namespace korvane
