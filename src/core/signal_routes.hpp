#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/http_server.hpp"
#include "core/webhook_intake.hpp"

namespace korvane {

// Close-all for every terminal, or for the one named.
using CloseAll = std::function<Json(const std::optional<std::string>& terminal_id)>;

// POST /webhook, POST /api/close_all and POST /api/close_all/<tid>.
void add_signal_routes(http::Router& router, WebhookIntake& webhook, const CloseAll& close_all);

}  // namespace korvane
