/*
 * Puts the dashboard's log endpoints on the server's router and links the logging ring to the
 * event stream. GET /api/stream returns EventStream::response, GET /api/logs returns the ring's
 * snapshot, and POST /api/log relays one page line. connect_log_ring has the ring push each entry
 * as a "log" event. Both functions keep events by reference, so it must outlive the server and the
 * ring.
 */
#include "core/log_routes.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cctype>

#include "util/logging.hpp"

namespace korvane {
namespace {

// Takes application/json or any application/…+json type. Any other type, unparsable JSON, a
// non-object body or a non-string level gets a 400 with {"status":"error"}. level defaults to INFO
// and is upper-cased, so "warning" logs as a warning but "warn" falls to info; msg may be any JSON
// value.
http::Response relay_page_line(const http::Request& request) {
  static const logging::Logger frontend("korvane.frontend");
  auto refused = http::Response::json(400, {{"status", "error"}});
  const auto type = request.media_type();
  const bool json_type =
      type == "application/json" || (type.rfind("application/", 0) == 0 && type.ends_with("+json"));
  if (!json_type) return refused;
  Json body;
  try {
    body = json_text::parse_input(request.body);
  } catch (const std::exception&) {
    return refused;
  }
  if (!body.is_object()) return refused;
  const Json level_value = body.contains("level") ? body["level"] : Json("INFO");
  if (!level_value.is_string()) return refused;
  const auto level = text::ascii_upper(level_value.get<std::string>());
  const Json msg = body.contains("msg") ? body["msg"] : Json("");

  const auto chosen = level == "DEBUG"     ? logging::Level::debug
                      : level == "ERROR"   ? logging::Level::error
                      : level == "WARNING" ? logging::Level::warning
                                           : logging::Level::info;
  frontend.write(chosen, py_format("🌐 [JS] %s", msg));
  return http::Response::json(200, {{"status", "ok"}});
}

}  // namespace

void add_log_routes(http::Server& server, EventStream& events) {
  auto& router = server.router();
  router.add("GET", "/api/stream", [&events](const http::Request&) { return events.response(); });
  router.add("GET", "/api/logs", [](const http::Request&) {
    return http::Response::json(200, logging::dashboard_ring().snapshot());
  });
  router.add("POST", "/api/log", relay_page_line);
}

void connect_log_ring(EventStream& events) {
  logging::dashboard_ring().set_broadcast(
      [&events](const Json& entry) { events.push("log", entry); },
      [&events] { return events.listening(); });
}

}  // namespace korvane
