/*
 * Turns printf-style format text and a list of typed arguments into a message. FormatArg keeps
 * each argument as an integer, real, text or truth value. py_str renders one argument for %s,
 * while the unnamed-namespace helpers coerce it to a real or an integer and pad the result to a
 * width. py_format_args walks the format once, left to right, and takes the next argument for each
 * recognised conversion, so arguments are matched by position only.
 */
#include "util/py_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace korvane {

// Unsigned JSON numbers are cast to int64, so they print as digits like signed ones. Null prints
// as None, and arrays or objects become the text json_text::line gives for them.
FormatArg::FormatArg(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      value_ = v.get<std::int64_t>();
      break;
    case Json::value_t::number_unsigned:
      value_ = static_cast<std::int64_t>(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      value_ = v.get<double>();
      break;
    case Json::value_t::boolean:
      value_ = v.get<bool>();
      break;
    case Json::value_t::string:
      value_ = v.get<std::string>();
      break;
    case Json::value_t::null:
      value_ = std::string("None");
      break;
    default:
      value_ = json_text::line(v);
  }
}

std::string py_str(const FormatArg& arg) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          // NaN and the infinities are handled here, before json_text::real is reached, and give
          // nan, inf and -inf.
          if (std::isnan(v)) return "nan";
          if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
          return json_text::real(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "True" : "False";
        } else {
          return v;
        }
      },
      arg.value());
}

namespace {

double as_double(const FormatArg& arg) {
  return std::visit(
      [](const auto& v) -> double {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Text is read as a leading number and trailing characters are ignored, so "2.5kg" reads
          // as 2.5. Text with no number at its start gives 0.
          return std::strtod(v.c_str(), nullptr);
        } else {
          return static_cast<double>(v);
        }
      },
      arg.value());
}

std::int64_t as_int(const FormatArg& arg) {
  return std::visit(
      [](const auto& v) -> std::int64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return std::strtoll(v.c_str(), nullptr, 10);
        } else if constexpr (std::is_same_v<T, double>) {
          // A real is cut toward zero (2.9 gives 2, -2.9 gives -2), and NaN or infinity gives 0.
          return std::isfinite(v) ? static_cast<std::int64_t>(v) : 0;
        } else {
          return static_cast<std::int64_t>(v);
        }
      },
      arg.value());
}

std::string fixed(double v, int precision) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  // to_chars fails when the digits do not fit the 512-byte buffer, for instance 1e300 at a large
  // precision; the shortest form from json_text::real is used instead.
  if (res.ec != std::errc{}) return json_text::real(v);
  return std::string(buf, res.ptr);
}

std::string pad(std::string text, int width, bool left, bool zero) {
  if (width <= 0 || static_cast<int>(text.size()) >= width) return text;
  const auto fill = static_cast<std::size_t>(width) - text.size();
  // The '-' flag wins over '0': left alignment always fills with spaces.
  if (left) return text + std::string(fill, ' ');
  if (zero) {
    // Zeros go after a leading sign, so "-42" at width 5 becomes "-0042", not "00-42".
    const std::size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    return text.insert(sign, std::string(fill, '0'));
  }
  return std::string(fill, ' ') + text;
}

}  // namespace

std::string py_format_args(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A lone '%' as the last character is copied as it is.
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    std::size_t j = i + 1;
    if (format[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    bool left = false, zero = false, plus = false;
    // Flags may come in any order and may repeat. They are only collected here and are applied
    // once the conversion letter is known.
    for (; j < format.size() && (format[j] == '-' || format[j] == '0' || format[j] == '+'); ++j) {
      left |= format[j] == '-';
      zero |= format[j] == '0';
      plus |= format[j] == '+';
    }
    int width = 0;
    for (; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j) {
      width = width * 10 + (format[j] - '0');
    }
    int precision = -1;
    if (j < format.size() && format[j] == '.') {
      precision = 0;
      for (++j; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j) {
        precision = precision * 10 + (format[j] - '0');
      }
    }
    // A spec cut off by the end of the format, such as a trailing "%5", is copied as text.
    if (j >= format.size()) {
      out.append(format.substr(i));
      break;
    }
    const char conv = format[j];
    // An unknown conversion letter copies its whole spec, flags and width included, and takes no
    // argument, so the next spec still gets this argument.
    if (std::string_view("sdifrxX").find(conv) == std::string_view::npos) {
      out.append(format.substr(i, j - i + 1));
      i = j;
      continue;
    }
    i = j;
    // With no argument left, the spec is consumed and prints nothing, not even the padding for its
    // width.
    if (next == args.end()) continue;
    const FormatArg& arg = *next++;
    std::string text;
    switch (conv) {
      case 's':
      case 'r':
        text = py_str(arg);
        // A precision on %s or %r cuts the text, so "%.3s" of "EURUSD" gives "EUR".
        if (precision >= 0 && static_cast<int>(text.size()) > precision) {
          text.resize(static_cast<std::size_t>(precision));
        }
        break;
      case 'd':
      case 'i':
        text = std::to_string(as_int(arg));
        if (plus && text[0] != '-') text.insert(0, "+");
        break;
      case 'f':
        text = fixed(as_double(arg), precision < 0 ? 6 : precision);
        if (plus && text[0] != '-') text.insert(0, "+");
        break;
      case 'x':
      case 'X': {
        char buf[32];
        // A negative integer shows its 64-bit two's complement: %x of -1 gives ffffffffffffffff.
        std::snprintf(buf, sizeof buf, conv == 'x' ? "%llx" : "%llX",
                      static_cast<unsigned long long>(as_int(arg)));
        text = buf;
        break;
      }
    }
    // Padding comes last, so "%-8.2f" of 3.14159 gives "3.14" followed by four spaces. Zero fill
    // is never applied to %s.
    out += pad(std::move(text), width, left, zero && conv != 's');
  }
  return out;
}

}  // namespace korvane
