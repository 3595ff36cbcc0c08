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

// Parses text Korvane wrote itself (its own state files) into an ordered document; throws
// Json::parse_error (and rejects text that is not UTF-8). No bound on depth or size: text from
// anywhere else goes through parse_input.
Json parse(std::string_view text);

// How deep outside JSON may nest. Copies, renders and the destruction of a value recurse once
// per level, so deeper text is refused before it becomes a value.
inline constexpr std::size_t kMaxNesting = 64;

// How large outside JSON may be unless its reader allows more: the request bodies' bound.
inline constexpr std::size_t kMaxInputBytes = std::size_t{1024} * 1024;

// Raised by parse_input: the text says where the input broke, never what it held (a request
// body may carry a credential).
class InvalidJson : public std::runtime_error {
 public:
  enum class Why { syntax, not_utf8, too_deep, too_large };
  InvalidJson(Why why, const std::string& text) : std::runtime_error(text), why_(why) {}
  [[nodiscard]] Why why() const { return why_; }

 private:
  Why why_;
};

// The one parser for text from outside: request bodies and uploads, the terminals' files and
// answers, TradingView's traffic, the Paper Trading and update services. A failure throws
// InvalidJson "invalid JSON at line L, column C" ("invalid JSON: the text is not UTF-8",
// "invalid JSON: nested deeper than 64 levels", "invalid JSON: larger than N bytes"). Depth
// and size are checked on the text, before anything is built of it.
Json parse_input(std::string_view text, std::size_t max_bytes = kMaxInputBytes);

// True when `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

// A number's text in the forms above: integers as digits, reals by real().
std::string number(const Json& value);

}  // namespace json_text
}  // namespace korvane
