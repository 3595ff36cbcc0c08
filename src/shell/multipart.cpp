/*
 * Splits a multipart/form-data request body into its fields. parse_multipart checks the media type
 * and takes the boundary with parameter. It then walks the body one delimiter at a time:
 * read_headers fills each part's name, filename and content type, and the bytes up to the next
 * CRLF-prefixed delimiter become that part's body. Any malformed step gives nothing, never a
 * partial list.
 */
#include "shell/multipart.hpp"

#include "util/text.hpp"

namespace korvane::shell {
namespace {

constexpr std::string_view kCrlf = "\r\n";

// The value of `name` among `;`-separated parameters ("boundary=x", "name=\"file\"").
std::optional<std::string> parameter(std::string_view header, std::string_view name) {
  // The text before the first ';' (the media type, or "form-data") is never matched. For
  // "multipart/form-data; boundary=abc" the only item is "boundary=abc", and "abc" comes back.
  std::size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    const std::size_t next = header.find(';', pos + 1);
    std::string_view item =
        text::trim(header.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1));
    const std::size_t eq = item.find('=');
    // The key is lowercased but `name` is not, so callers pass names in lower case. An item
    // without '=' is passed over.
    if (eq != std::string_view::npos &&
        text::ascii_lower(std::string(text::trim(item.substr(0, eq)))) == name) {
      std::string_view value = text::trim(item.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        // A quoted value may hold ';': take it up to its closing quote.
        const std::size_t open = header.find('"', pos + 1);
        const std::size_t close = header.find('"', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        return std::string(header.substr(open + 1, close - open - 1));
      }
      return std::string(value);
    }
    pos = next;
  }
  return std::nullopt;
}

// Every CRLF-separated line must hold a colon, so a blank line inside the block fails the whole
// body. Other headers are ignored, and a repeated header overwrites the earlier one.
bool read_headers(std::string_view block, FormPart& part) {
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find(kCrlf, start);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view line = block.substr(start, end - start);
    start = end + kCrlf.size();
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string header = text::ascii_lower(std::string(text::trim(line.substr(0, colon))));
    const std::string_view value = text::trim(line.substr(colon + 1));
    if (header == "content-disposition") {
      part.name = parameter(value, "name").value_or("");
      part.filename = parameter(value, "filename").value_or("");
    } else if (header == "content-type") {
      part.content_type = std::string(value);
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<FormPart>> parse_multipart(std::string_view content_type,
                                                     std::string_view body) {
  const std::string type =
      text::ascii_lower(std::string(text::trim(content_type.substr(0, content_type.find(';')))));
  if (type != "multipart/form-data") return std::nullopt;
  const auto boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  // Every delimiter after the first starts with CRLF. Searching for `inner` keeps that CRLF out of
  // the previous part's body.
  const std::string inner = std::string(kCrlf) + delimiter;

  std::vector<FormPart> parts;
  // A preamble may stand before the first delimiter.
  std::size_t pos = body.starts_with(delimiter) ? 0 : body.find(inner);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += body.starts_with(delimiter) ? delimiter.size() : inner.size();
  while (true) {
    // A body that closes straight after its first delimiter yields an empty list, not nothing. A
    // body that simply ends here fails the CRLF test below.
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    // Transport padding, then the line end that ends the delimiter line.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != kCrlf) return std::nullopt;
    pos += 2;
    const std::size_t headers_end = body.find("\r\n\r\n", pos);
    FormPart part;
    std::size_t content_start = 0;
    // An empty header block leaves the part's name, filename and type empty.
    if (body.substr(pos, 2) == kCrlf) {
      content_start = pos + 2;  // no headers at all
    } else {
      if (headers_end == std::string_view::npos) return std::nullopt;
      if (!read_headers(body.substr(pos, headers_end - pos), part)) return std::nullopt;
      content_start = headers_end + 4;
    }
    // For "--abc\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nhi\r\n--abc--" the content
    // runs from after the blank line to "\r\n--abc", giving name "f" and body "hi".
    const std::size_t content_end = body.find(inner, content_start);
    if (content_end == std::string_view::npos) return std::nullopt;
    part.body = std::string(body.substr(content_start, content_end - content_start));
    parts.push_back(std::move(part));
    pos = content_end + inner.size();
  }
}

}  // namespace korvane::shell
