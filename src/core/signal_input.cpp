/*
 * Turns loosely typed request and trade values into numbers, prices, distances and login texts,
 * and compares secrets in time set by their lengths. parse_number accepts a JSON number, a boolean
 * or decimal text, and rejects any result that is not finite. parse_float applies parse_number to
 * one object member, with a fallback.
 */
#include "core/signal_input.hpp"

#include <cmath>
#include <cstdlib>

#include "util/text.hpp"

namespace korvane {
namespace {

// A character filter, then strtod must consume the whole text. " 1.5e3 " gives 1500, "0x1A" fails
// at 'x', and "1.2.3" passes the filter but strtod stops at the second '.'.
std::optional<double> parse_decimal_text(std::string_view text) {
  text = text::trim(text);
  if (text.empty()) return std::nullopt;
  // Only decimal forms: no hex, no "inf"/"nan" words reach a price.
  for (char c : text) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
          c == 'e' || c == 'E')) {
      return std::nullopt;
    }
  }
  const std::string owned(text);
  char* end = nullptr;
  const double value = std::strtod(owned.c_str(), &end);
  // A partly read text such as "12abc" is rejected rather than read as 12.
  if (end != owned.c_str() + owned.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> parse_number(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  std::optional<double> number;
  if (value->is_number()) {
    number = value->get<double>();
  } else if (value->is_boolean()) {
    number = value->get<bool>() ? 1.0 : 0.0;
  } else if (value->is_string()) {
    number = parse_decimal_text(value->get_ref<const std::string&>());
  }
  // Catches overflow such as "1e999", which passes the text checks but parses to infinity.
  if (number && !std::isfinite(*number)) return std::nullopt;
  return number;
}

double parse_float(const Json& object, std::string_view member, double fallback) {
  // A non-object, including null, gives the fallback, and so does a member that does not convert.
  if (!object.is_object()) return fallback;
  const auto it = object.find(member);
  if (it == object.end()) return fallback;
  return parse_number(&*it).value_or(fallback);
}

Json price_value(double parsed) {
  // Only an exact 0.0 becomes the integer 0; -0.0 compares equal and does too.
  return parsed == 0.0 ? Json(0) : Json(parsed);
}

// Price 100 with level 98 gives 2. Price 0 with level 50 gives 50 × 0.002 = 0.1. A level of 0 or
// below gives none.
std::optional<double> stop_distance(double price, double level) {
  if (price > 0 && level > 0) return std::fabs(price - level);
  if (level > 0) return level * 0.002;
  return std::nullopt;
}

std::string login_text(const Json* value) {
  if (!value || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  if (value->is_number_float()) {
    const double v = value->get<double>();
    // 12345.0 becomes "12345". 12.5, or a value of magnitude 1e15 or more, is written by
    // json_text::real instead, and the bound keeps the int64 cast in range.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
      return std::to_string(static_cast<std::int64_t>(v));
    }
    return json_text::real(v);
  }
  return {};
}

std::string settings_login(const Json* value) {
  // Only a JSON number equal to 0 is dropped here; the string "0" stays "0".
  if (value && value->is_number() && value->get<double>() == 0) return {};
  return login_text(value);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // A length mismatch sets diff at once. The loop still runs over the longer length, padding with
  // 0, so its time depends only on the lengths.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace korvane
