/*
 * Registers the order routes: POST /webhook goes to the webhook intake, and the two close-all
 * routes go to the CloseAll function. Each handler checks the doors first and turns its outcome
 * into a JSON answer.
 */
#include "core/signal_routes.hpp"

namespace korvane {
namespace {

// Success gives 200 with close-all's results. KorvaneStopping thrown during the run gives the same
// 503 as closed doors, and any other exception gives 500 with its message.
http::Response close_all_answer(const CloseAll& close_all,
                                const std::optional<std::string>& terminal_id) {
  try {
    return http::Response::json(200, {{"status", "ok"}, {"results", close_all(terminal_id)}});
  } catch (const KorvaneStopping&) {
    return stopping_answer();
  } catch (const std::exception& e) {
    return http::Response::json(500, {{"error", e.what()}});
  }
}

}  // namespace

http::Response stopping_answer() {
  return http::Response::json(503, {{"error", kStoppingText}});
}

void add_signal_routes(http::Router& router, WebhookIntake& webhook, const CloseAll& close_all,
                       const OrderDoors& doors) {
  // `webhook` and `doors` are captured by reference and must outlive the router. The intake's
  // status and body are passed on unchanged.
  router.add("POST", "/webhook", [&webhook, &doors](const http::Request& request) {
    if (doors.closed()) return stopping_answer();
    const auto answer = webhook.handle(request);
    return http::Response::json(answer.status, answer.body);
  });
  // close_all is copied into each lambda, so the caller's function object need not outlive the
  // router.
  router.add("POST", "/api/close_all", [close_all, &doors](const http::Request&) {
    if (doors.closed()) return stopping_answer();
    return close_all_answer(close_all, std::nullopt);
  });
  router.add("POST", "/api/close_all/<tid>", [close_all, &doors](const http::Request& request) {
    if (doors.closed()) return stopping_answer();
    // The terminal id is taken from the <tid> path segment.
    return close_all_answer(close_all, request.params.at("tid"));
  });
}

}  // namespace korvane
