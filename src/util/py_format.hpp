#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "util/json_text.hpp"

namespace korvane {

// One argument of a printf-style message. Integers and reals stay apart so that "%s" prints
// 0 for an integer and 95000.0 for a real.
class FormatArg {
 public:
  using Value = std::variant<std::int64_t, double, std::string, bool>;

  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) FormatArg(T v)
      : value_(static_cast<std::int64_t>(v)) {}
  FormatArg(double v) : value_(v) {}
  FormatArg(float v) : value_(static_cast<double>(v)) {}
  FormatArg(bool v) : value_(v) {}
  FormatArg(std::string_view v) : value_(std::string(v)) {}
  FormatArg(const std::string& v) : value_(v) {}
  FormatArg(const char* v) : value_(std::string(v ? v : "")) {}
  FormatArg(const Json& v);

  const Value& value() const { return value_; }

 private:
  Value value_;
};

// Fills a printf-style message: %s, %d, %i, %f, %.Nf, %x, %%, with optional flags and width.
// A missing argument prints nothing; surplus arguments are ignored.
std::string py_format_args(std::string_view format, std::initializer_list<FormatArg> args);

template <class... Args>
std::string py_format(std::string_view format, const Args&... args) {
  return py_format_args(format, {FormatArg(args)...});
}

// "%s" of one value: a real in its shortest form, an integer as digits, booleans as
// True/False, text as is.
std::string py_str(const FormatArg& arg);

}  // namespace korvane
