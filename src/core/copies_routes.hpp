#pragma once

#include "core/http_server.hpp"
#include "core/position_copies.hpp"

namespace korvane {

// GET /api/copies (what the ledger holds), POST /api/copies/<key>/close (send the held CLOSEs
// now, to switched-off terminals too) and POST /api/copies/<key>/discard (drop them).
void add_copies_routes(http::Router& router, PositionCopies& copies);

}  // namespace korvane
