/*
 * Serves the dashboard's static page files for HTTP GET requests. A URL path is split into
 * segments, and each segment is checked and appended under the static directory. The result must
 * be a regular file whose canonical path still lies under the canonical root. That file is read
 * whole and sent with a content type taken from its extension, plus the page security headers.
 * Every failure along the way answers the same JSON 404.
 */
#include "core/page_files.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>

namespace korvane {
namespace {

// Rejects dot segments and any name holding a backslash, colon or NUL. The search set is built
// with an explicit length of 3, because a plain literal would end at the NUL.
bool safe_segment(const std::string& segment) {
  if (segment == "." || segment == "..") return false;
  // Separators and drive or stream markers of any platform never belong in one name.
  return segment.find_first_of(std::string("\\:\0", 3)) == std::string::npos;
}

http::Response not_found() {
  return http::Response::json(404, {{"error", "Not Found"}});
}

http::Response send_page_file(const std::filesystem::path& static_dir, std::string_view path) {
  const auto file = resolve_page_file(static_dir, path);
  if (!file) return not_found();
  std::ifstream in(*file, std::ios::binary);
  if (!in) return not_found();
  // The whole file is read into memory. The extra parentheses keep this a variable definition
  // rather than a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto answer = http::Response::text(200, std::move(bytes), page_content_type(*file));
  // The pages load only our own files and are never framed (no click-jacking).
  answer.set_header("Content-Security-Policy", std::string(kPageSecurityPolicy));
  answer.set_header("X-Frame-Options", "DENY");
  return answer;
}

}  // namespace

std::optional<std::filesystem::path> resolve_page_file(const std::filesystem::path& static_dir,
                                                       std::string_view url_path) {
  auto segments = http::path_segments(url_path);
  if (segments.empty()) return std::nullopt;
  auto file = static_dir;
  for (const auto& segment : segments) {
    if (!safe_segment(segment)) return std::nullopt;
    file /= std::filesystem::u8path(segment);
  }
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable path from throwing. Directories are
  // refused here too.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  // A link inside static/ may still point elsewhere.
  const auto root = std::filesystem::weakly_canonical(static_dir, ec);
  const auto real = std::filesystem::weakly_canonical(file, ec);
  if (ec) return std::nullopt;
  // Element-wise prefix test: root /srv/static and real /srv/static/app.js match to the end of the
  // root. Real /srv/static2/x differs at the root's last element and is refused.
  const auto [root_end, real_it] =
      std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (root_end != root.end()) return std::nullopt;
  return file;
}

std::string page_content_type(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
  };
  // Lowercased so .PNG and .png give the same type. A file with no extension, or an unknown one,
  // gets application/octet-stream.
  const auto extension = text::ascii_lower(file.extension().string());
  const auto it = types.find(extension);
  return it == types.end() ? "application/octet-stream" : it->second;
}

void add_page_file_routes(http::Server& server, const std::filesystem::path& static_dir) {
  auto& router = server.router();
  router.add("GET", "/", [static_dir](const http::Request&) {
    return send_page_file(static_dir, "/index.html");
  });
  router.add("GET", "/logs", [static_dir](const http::Request&) {
    return send_page_file(static_dir, "/logs.html");
  });
  router.set_fallback([static_dir](const http::Request& request) {
    // /static/<path> and /<path> both name files inside static/.
    std::string_view path = request.path;
    const auto segments = http::path_segments(path);
    if (!segments.empty() && segments.front() == "static") {
      // 6 is the length of "static", so /static/app.js becomes /app.js and then resolves exactly
      // like /app.js.
      path.remove_prefix(path.find("static") + 6);
    }
    return send_page_file(static_dir, path);
  });
}

}  // namespace korvane
