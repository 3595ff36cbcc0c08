/*
 * Tests the HTTP router and server dispatch, JSON responses, and the mapping of request paths to
 * files in the static folder. Routes are registered on the server's router with a method and a
 * path pattern, and `dispatch` then turns a request into a response. The response is a handler's
 * result, the fallback's result, or an error status. The page-file test builds a real folder tree
 * in the temp directory, then checks which paths `resolve_page_file` accepts.
 */
#include "http/http_server.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/page_files.hpp"

namespace korvane {
namespace {

// Answers with the request's path parameters as a JSON object, so a response body shows exactly
// what the router captured from the path.
http::Response echo(const http::Request& request) {
  Json params = Json::object();
  for (const auto& [k, v] : request.params) params[k] = v;
  return http::Response::json(200, params);
}

http::Request get(std::string method, std::string path) {
  http::Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  return request;
}

TEST(HttpServer, RoutesWithPathParametersFallbackAndErrors) {
  http::Server server;
  server.router().add("POST", "/api/close_all", echo);
  server.router().add("POST", "/api/close_all/<tid>", echo, {.body_limit = 42});
  server.router().add("GET", "/boom", [](const http::Request&) -> http::Response {
    throw std::runtime_error("boom");
  });
  server.router().set_fallback(
      [](const http::Request&) { return http::Response::json(299, Json::object()); });

  auto with_param = get("POST", "/api/close_all/mt5_a1");
  // The `<tid>` segment of the pattern is captured under the name `tid` from the matching path
  // segment.
  EXPECT_EQ(server.dispatch(with_param).body, "{\"tid\":\"mt5_a1\"}");
  // `match` exposes the options of the chosen route, so the per-route body limit can be checked
  // without dispatching.
  EXPECT_EQ(server.router().match("POST", "/api/close_all/x").body_limit, 42u);
  // A route added without options gets the default body limit.
  EXPECT_EQ(server.router().match("POST", "/api/close_all").body_limit, http::kDefaultBodyLimit);

  // A parameter matches a single segment only, so "/api/close_all/a/b" matches neither route and
  // gives 404.
  const std::pair<const char*, int> statuses[] = {
      {"/api/close_all", 200},  // POST
      {"/api/close_all/a/b", 404},
      {"/nothing", 404},
  };
  for (const auto& [path, status] : statuses) {
    auto request = get("POST", path);
    EXPECT_EQ(server.dispatch(request).status, status) << path;
  }
  auto page = get("GET", "/api/close_all");  // a GET no route claims goes to the page files
  EXPECT_EQ(server.dispatch(page).status, 299);
  auto put = get("PUT", "/api/close_all");
  // A path that has routes for another method answers 405. A path that no route knows answers 404,
  // as "/nothing" does above.
  EXPECT_EQ(server.dispatch(put).status, 405);
  auto boom = get("GET", "/boom");
  // An exception thrown by a handler becomes a 500 answer and does not leave `dispatch`.
  EXPECT_EQ(server.dispatch(boom).status, 500);
}

TEST(HttpServer, JsonAnswersAreCompactSortedAndAscii) {
  const auto response = http::Response::json(200, {{"status", "ok"}, {"message", "ação"}});
  EXPECT_EQ(response.body, "{\"message\":\"a\\u00e7\\u00e3o\",\"status\":\"ok\"}");
  EXPECT_EQ(response.content_type, "application/json");
}

TEST(PageFiles, OnlyRegularFilesInsideTheStaticFolder) {
  const auto root = std::filesystem::temp_directory_path() / "korvane_page_files_test";
  // Clearing the folder first keeps files left by an earlier run from changing the results.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "static" / "img");
  std::ofstream(root / "static" / "index.html") << "x";
  std::ofstream(root / "static" / "img" / "a.png") << "x";
  // This file lies outside the static folder, so the traversal cases below must never reach it.
  std::ofstream(root / "secret.txt") << "x";
  const auto dir = root / "static";

  // Directories and missing files are refused as well as escapes. The refused escapes include
  // "..", backslashes, drive letters and a colon suffix. Doubled slashes still resolve.
  const std::pair<const char*, bool> cases[] = {
      {"/index.html", true},
      {"/img/a.png", true},
      {"//img//a.png", true},
      {"/", false},
      {"/img", false},
      {"/missing.js", false},
      {"/../secret.txt", false},
      {"/img/../../secret.txt", false},
      {"/..\\secret.txt", false},
      {"/C:/Windows/win.ini", false},
      {"/index.html:stream", false},
  };
  for (const auto& [path, found] : cases) {
    EXPECT_EQ(resolve_page_file(dir, path).has_value(), found) << path;
  }
  // The extension is matched without regard to case, and unknown extensions fall back to a generic
  // binary type.
  EXPECT_EQ(page_content_type("a.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(page_content_type("a.bin"), "application/octet-stream");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace korvane
