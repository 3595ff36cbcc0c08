/*
 * Wires the copies ledger to HTTP: a listing, plus close and discard routes for one key's held
 * CLOSEs, which share the parsing of the optional terminal body.
 */
#include "core/copies_routes.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "core/signal_routes.hpp"
#include "util/text.hpp"

namespace korvane {
namespace {

http::Response no_copy() {
  return http::Response::json(404, {{"error", "no copy with that key"}});
}

// The optional body {"terminal": "<id>"}: the held CLOSE of that terminal only. No body, or
// none named: every terminal the copy's CLOSE waits for.
std::optional<std::string> terminal_of(const http::Request& request) {
  const auto body = text::trim(request.body);
  // A body of whitespace only counts as no body.
  if (body.empty()) return std::nullopt;
  const Json parsed = json_text::parse_input(body);
  if (!parsed.is_object()) throw std::runtime_error("the request body is not a JSON object");
  const auto it = parsed.find("terminal");
  // An explicit null is treated like an absent member.
  if (it == parsed.end() || it->is_null()) return std::nullopt;
  // A number or an empty string is rejected rather than read as every terminal.
  if (!it->is_string() || it->get_ref<const std::string&>().empty())
    throw std::runtime_error("'terminal' is not a terminal id");
  return it->get<std::string>();
}

template <class Action>
http::Response with_terminal(const http::Request& request, Action action) {
  std::optional<std::string> terminal;
  try {
    terminal = terminal_of(request);
  } catch (const std::exception& e) {
    // Any exception from reading the body answers 400 with its message, and the action is not run.
    return http::Response::json(400, {{"error", e.what()}});
  }
  return action(terminal);
}

}  // namespace

void add_copies_routes(http::Router& router, PositionCopies& copies) {
  router.add("GET", "/api/copies", [&copies](const http::Request&) {
    return http::Response::json(200, copies.listing());
  });
  router.add("POST", "/api/copies/<key>/close", [&copies](const http::Request& request) {
    return with_terminal(request, [&](const std::optional<std::string>& terminal) {
      try {
        const auto results = copies.send_held_closes(request.params.at("key"), terminal);
        // An empty optional from send_held_closes means the key is unknown, which answers 404.
        if (!results) return no_copy();
        return http::Response::json(200, {{"status", "ok"}, {"results", *results}});
      } catch (const KorvaneStopping&) {
        return stopping_answer();
      }
    });
  });
  router.add("POST", "/api/copies/<key>/discard", [&copies](const http::Request& request) {
    return with_terminal(request, [&](const std::optional<std::string>& terminal) {
      // A false answer from discard_held_closes gets 404, the same as an unknown key.
      if (!copies.discard_held_closes(request.params.at("key"), terminal)) return no_copy();
      return http::Response::json(200, {{"status", "ok"}});
    });
  });
}

}  // namespace korvane
