#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json_text.hpp"

namespace korvane {

// Reads a number from a request or a captured trade: absent, null, or anything that does not
// convert (other text, a list, an object, a value that is not finite) gives the default. A
// JSON number, a text holding a decimal number (blanks around it allowed) and true/false (1/0)
// convert.
[[nodiscard]] std::optional<double> parse_number(const Json* value);
double parse_float(const Json& object, std::string_view member, double fallback);

// A parsed price in the kind the peers expect: the real as given, or the integer 0 for none.
Json price_value(double parsed);

// The distance from the reference price to a level: |price - level| when both are above 0,
// 0.2 % of the level when only the level is, none otherwise.
[[nodiscard]] std::optional<double> stop_distance(double price, double level);

// An account login as text: a number becomes its decimal digits, text stays, anything else
// (absent, null, empty) is no login.
std::string login_text(const Json* value);

// The login whose `accounts` record holds a terminal's settings: empty (the terminal's own
// record) when the login is absent, empty or the number 0, as a terminal reports before it
// knows its account.
std::string settings_login(const Json* value);

// Compares two texts in a time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace korvane
