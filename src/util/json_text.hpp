#pragma once

#include <nlohmann/json.hpp>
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

// CDP commands: one line, ", " and ": ", non-ASCII as \uXXXX, producer order.
std::string cdp_command(const Json& value);

// Parses text into an ordered document; throws Json::parse_error (and rejects text that is
// not UTF-8).
Json parse(std::string_view text);

// What went wrong in a parse, by position only: the parser's own message quotes the text it
// last read, which may be a credential.
std::string parse_failure(const Json::parse_error& error);

// True when `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

// A number's text in the forms above: integers as digits, reals by real().
std::string number(const Json& value);

}  // namespace json_text
}  // namespace korvane
