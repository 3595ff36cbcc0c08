#include "core/signal_routes.hpp"

namespace korvane {
namespace {

http::Response close_all_answer(const CloseAll& close_all,
                                const std::optional<std::string>& terminal_id) {
  try {
    return http::Response::json(200, {{"status", "ok"}, {"results", close_all(terminal_id)}});
  } catch (const std::exception& e) {
    return http::Response::json(500, {{"error", e.what()}});
  }
}

}  // namespace

void add_signal_routes(http::Router& router, WebhookIntake& webhook, const CloseAll& close_all) {
  router.add("POST", "/webhook", [&webhook](const http::Request& request) {
    const auto answer = webhook.handle(request);
    return http::Response::json(answer.status, answer.body);
  });
  router.add("POST", "/api/close_all", [close_all](const http::Request&) {
    return close_all_answer(close_all, std::nullopt);
  });
  router.add("POST", "/api/close_all/<tid>", [close_all](const http::Request& request) {
    return close_all_answer(close_all, request.params.at("tid"));
  });
}

}  // namespace korvane
