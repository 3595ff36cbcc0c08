#include "core/copies_routes.hpp"

namespace korvane {
namespace {

http::Response answer_for(bool found) {
  if (!found) return http::Response::json(404, {{"error", "no copy with that key"}});
  return http::Response::json(200, {{"status", "ok"}});
}

}  // namespace

void add_copies_routes(http::Router& router, PositionCopies& copies) {
  router.add("GET", "/api/copies", [&copies](const http::Request&) {
    return http::Response::json(200, copies.listing());
  });
  router.add("POST", "/api/copies/<key>/close", [&copies](const http::Request& request) {
    return answer_for(copies.send_held_closes(request.params.at("key")));
  });
  router.add("POST", "/api/copies/<key>/discard", [&copies](const http::Request& request) {
    return answer_for(copies.discard_held_closes(request.params.at("key")));
  });
}

}  // namespace korvane
