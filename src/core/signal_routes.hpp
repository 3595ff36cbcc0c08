#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/order_doors.hpp"
#include "core/webhook_intake.hpp"
#include "http/http_server.hpp"

namespace korvane {

// Close-all for every terminal, or for the one named.
using CloseAll = std::function<Json(const std::optional<std::string>& terminal_id)>;

// The answer to an order request once the exit has begun: 503 {"error": "Korvane is stopping"}.
http::Response stopping_answer();

// POST /webhook, POST /api/close_all and POST /api/close_all/<tid>; once `doors` are closed
// each answers stopping_answer() and hands nothing over.
void add_signal_routes(http::Router& router, WebhookIntake& webhook, const CloseAll& close_all,
                       const OrderDoors& doors);

}  // namespace korvane
