#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane {

// Every record that crosses modules is an ordered JSON object: member order and the
// integer/real kind of every number survive from producer to file or wire.
using Json = nlohmann::ordered_json;

namespace json_text {

// Shortest text that reads back to the same double, always with a point or an exponent,
// exponent form only below 1e-4 or from 1e16 up: 95000.0, 0.1, 1e-05, 1e+16.
std::string real(double value);

// Config/config.json, open_positions.json, the configuration export: indent 2, UTF-8 as is.
std::string file_text(const Json& value);

// tv_signal.json: indent 2, non-ASCII as \uXXXX (surrogate pairs above U+FFFF).
std::string signal_file_text(const Json& value);

// HTTP JSON answers: compact, members sorted by name, non-ASCII as \uXXXX.
std::string http_answer(const Json& value);

// SSE data lines and trade-log lines: one line, ", " and ": ", UTF-8 as is, producer order.
std::string line(const Json& value);
// The same form appended to `out`: a value, or a text as a JSON string.
void append_line(std::string& out, const Json& value);
void append_line_text(std::string& out, std::string_view text);

// CDP commands: one line, ", " and ": ", non-ASCII as \uXXXX, producer order.
std::string cdp_command(const Json& value);

// Parses text into an ordered document; throws Json::parse_error (and rejects text that is
// not UTF-8).
Json parse(std::string_view text);

// Raised by parse_input: the text says where the input broke, never what it held (a request
// body may carry a credential).
class InvalidJson : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses text that came from outside (a request body, an upload). A failure throws InvalidJson
// "invalid JSON at line L, column C" ("invalid JSON: the text is not UTF-8" for other bytes,
// "invalid JSON: nested deeper than 64 levels" for text a value could not safely hold).
Json parse_input(std::string_view text);

// How deep outside JSON may nest. Copies, renders and the destruction of a value recurse once
// per level, so deeper text is refused before it becomes a value.
inline constexpr std::size_t kMaxNesting = 64;

// Raised by parse_bounded for text nested deeper than its limit.
class TooDeep : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether no array or object in `text` opens more than `limit` levels deep (brackets inside
// strings do not count). Looks at the text only; it need not be valid JSON.
bool nesting_within(std::string_view text, std::size_t limit = kMaxNesting);

// parse(), refusing with TooDeep any text nested deeper than `limit` before it is parsed.
Json parse_bounded(std::string_view text, std::size_t limit = kMaxNesting);

// True when `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

// A number's text in the forms above: integers as digits, reals by real().
std::string number(const Json& value);

}  // namespace json_text
}  // namespace korvane
