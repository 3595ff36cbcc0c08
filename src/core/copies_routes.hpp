#pragma once

#include "core/position_copies.hpp"
#include "http/http_server.hpp"

namespace korvane {

// GET /api/copies (what the ledger holds), POST /api/copies/<key>/close (send the held CLOSEs
// now, to switched-off terminals too; answers each terminal's result) and
// POST /api/copies/<key>/discard (drop them). Both take an optional body {"terminal": "<id>"}
// that limits them to that terminal's held CLOSE.
void add_copies_routes(http::Router& router, PositionCopies& copies);

}  // namespace korvane
