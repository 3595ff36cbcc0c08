#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_server.hpp"

namespace korvane {

// The file a page-file request names inside `static_dir`, or nothing when the path names no
// regular file there or would lead out of it ("..", drive or stream names, links outside).
[[nodiscard]] std::optional<std::filesystem::path> resolve_page_file(
    const std::filesystem::path& static_dir, std::string_view url_path);

// Sent with every page file: only our own files (no CDN, no inline script), never framed.
inline constexpr std::string_view kPageSecurityPolicy =
    "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// The content type that a page file's extension gives.
std::string page_content_type(const std::filesystem::path& file);

// GET / (index.html), GET /logs (logs.html), GET /static/<path>, and every GET that no
// route claims: the file at that path inside `static_dir`, 404 when there is none.
void add_page_file_routes(http::Server& server, const std::filesystem::path& static_dir);

}  // namespace korvane
