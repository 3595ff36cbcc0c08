#include "util/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace korvane::json_text {
namespace {

// With indent at 0 or more, each member goes on its own line, indented by indent spaces per level.
struct Style {
  int indent = -1;  // -1: one line
  std::string_view item_separator = ", ";
  std::string_view key_separator = ": ";
  bool ascii = false;
  bool sort_keys = false;
};

void append_number(std::string& out, const Json& value);

void append_hex4(std::string& out, unsigned code) {
  char buf[8];
  // Lower-case hex, four digits. Characters above U+FFFF arrive here already split into
  // surrogates.
  std::snprintf(buf, sizeof buf, "\\u%04x", code & 0xFFFFu);
  out += buf;
}

// Decodes one UTF-8 sequence at `i`; returns the code point, or U+FFFD for a malformed
// byte (which then counts as one byte).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xxxxxxx means one byte, 110xxxxx two, 1110xxxx three and
  // 11110xxx four. Any other lead, or a sequence that runs past the end, is malformed.
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // 0x7F >> len keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three and 0x07
  // for four.
  char32_t cp = len == 1 ? b0 : b0 & (0x7Fu >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

void append_string(std::string& out, std::string_view s, bool ascii) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            if (c == 0x7F && !ascii) {
              out += static_cast<char>(c);
            } else {
              append_hex4(out, c);
            }
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = next_code_point(s, i);
    if (!ascii) {
      // A single malformed byte is replaced by the three bytes of U+FFFD. A U+FFFD actually
      // present in the input spans three bytes and is copied as it is.
      if (cp == 0xFFFD && i - start == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s.substr(start, i - start));
      }
    } else if (cp > 0xFFFF) {
      const char32_t v = cp - 0x10000;
      append_hex4(out, 0xD800 + (v >> 10));
      append_hex4(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_hex4(out, cp);
    }
  }
  out += '"';
}

void append_newline(std::string& out, const Style& style, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(style.indent) * static_cast<std::size_t>(depth), ' ');
}

void append_value(std::string& out, const Json& v, const Style& style, int depth) {
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      std::vector<const Json::object_t::value_type*> members;
      members.reserve(v.size());
      for (const auto& member : v.get_ref<const Json::object_t&>()) members.push_back(&member);
      // Members are gathered as pointers, so sorting moves no Json values; without sort_keys they
      // keep the object's own iteration order.
      if (style.sort_keys) {
        std::stable_sort(members.begin(), members.end(),
                         [](const auto* a, const auto* b) { return a->first < b->first; });
      }
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        // With indentation the separator is a bare comma, because a newline and the indent follow.
        // An empty object or array stays {} or [] in every style.
        if (!first) out += style.indent >= 0 ? std::string_view(",") : style.item_separator;
        first = false;
        if (style.indent >= 0) append_newline(out, style, depth + 1);
        append_string(out, member->first, style.ascii);
        out += style.key_separator;
        append_value(out, member->second, style, depth + 1);
      }
      if (style.indent >= 0) append_newline(out, style, depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += style.indent >= 0 ? std::string_view(",") : style.item_separator;
        first = false;
        if (style.indent >= 0) append_newline(out, style, depth + 1);
        append_value(out, element, style, depth + 1);
      }
      if (style.indent >= 0) append_newline(out, style, depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>(), style.ascii);
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      append_number(out, v);
      return;
    default:
      out += "null";
  }
}

std::string render(const Json& v, const Style& style) {
  std::string out;
  out.reserve(256);
  append_value(out, v, style, 0);
  return out;
}

}  // namespace

namespace {

void append_real(std::string& out, double value) {
  // Non-finite numbers never reach a peer as text a JSON reader would refuse.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Zero is handled here because scientific to_chars would write 0e+00; the sign is kept, so -0.0
  // stays "-0.0".
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e±XX
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* const end = res.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  const char* e = std::find(p, end, 'e');
  char digits[32];
  std::size_t count = 0;
  // The mantissa's digits are gathered without the point: 1.5 arrives as "1.5e+00", giving digits
  // "15" and exponent 0, and so prints as "1.5".
  for (const char* d = p; d < e; ++d) {
    if (*d != '.') digits[count++] = *d;
  }
  int exponent = 0;
  // The '+' is skipped because from_chars does not accept a leading plus sign.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
  const std::string_view all(digits, count);
  // Exponents below -4, or of 16 and above, stay scientific with at least two exponent digits, as
  // in 1.5e-05 and 1e+16. In between, the digits are placed around the point: "1e+02" gets two
  // zeros and ".0" to give 100.0, and "1e-03" gets "0." and two zeros first to give 0.001.
  if (exponent < -4 || exponent >= 16) {
    out += all.substr(0, 1);
    if (count > 1) {
      out += '.';
      out += all.substr(1);
    }
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent) - 1, '0');
    out += all;
  } else {
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (count <= int_len) {
      out += all;
      out.append(int_len - count, '0');
      out += ".0";
    } else {
      out += all.substr(0, int_len);
      out += '.';
      out += all.substr(int_len);
    }
  }
}

void append_number(std::string& out, const Json& value) {
  char buf[32];
  switch (value.type()) {
    case Json::value_t::number_integer: {
      const auto res = std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
      out.append(buf, res.ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      const auto res = std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>());
      out.append(buf, res.ptr);
      return;
    }
    case Json::value_t::number_float:
      append_real(out, value.get<double>());
      return;
    // Non-numbers append nothing; append_value calls this only for the three number types.
    default:
      return;
  }
}

// Whether no array or object in `text` opens more than `limit` levels deep (brackets inside
// strings do not count). Looks at the text only; it need not be valid JSON.
bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, "[[[" fails at the third bracket, while "[[]][[]]" passes because the
      // depth returns to 0 between the groups.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string real(double value) {
  std::string out;
  append_real(out, value);
  return out;
}

std::string number(const Json& value) {
  std::string out;
  append_number(out, value);
  return out;
}

std::string file_text(const Json& value) {
  return render(value, {.indent = 2});
}

std::string signal_file_text(const Json& value) {
  return render(value, {.indent = 2, .ascii = true});
}

// Compact separators, sorted keys and ASCII escapes make equal values give byte-identical text.
std::string http_answer(const Json& value) {
  return render(value,
                {.item_separator = ",", .key_separator = ":", .ascii = true, .sort_keys = true});
}

std::string line(const Json& value) {
  return render(value, {});
}

void append_line(std::string& out, const Json& value) {
  append_value(out, value, {}, 0);
}

void append_line_text(std::string& out, std::string_view text) {
  append_string(out, text, false);
}

std::string cdp_command(const Json& value) {
  return render(value, {.ascii = true});
}

Json parse(std::string_view text) {
  // No limits apply here, and the parser's own exception passes through unchanged.
  return Json::parse(text.begin(), text.end());
}

Json parse_input(std::string_view text, std::size_t max_bytes) {
  using Why = InvalidJson::Why;
  // Every check runs before Json::parse, so the parser never sees oversized, non-UTF-8 or too
  // deeply nested text.
  if (text.size() > max_bytes) {
    throw InvalidJson(Why::too_large,
                      "invalid JSON: larger than " + std::to_string(max_bytes) + " bytes");
  }
  if (!is_utf8(text)) throw InvalidJson(Why::not_utf8, "invalid JSON: the text is not UTF-8");
  if (!nesting_within(text, kMaxNesting)) {
    throw InvalidJson(Why::too_deep, "invalid JSON: nested deeper than " +
                                         std::to_string(kMaxNesting) + " levels");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // The parser's own text quotes the input it last read: only its position is kept.
    const std::size_t read = std::min<std::size_t>(e.byte, text.size());
    const std::string_view before = text.substr(0, read);
    const auto last_break = before.rfind('\n');
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const auto column = last_break == std::string_view::npos ? read : read - last_break - 1;
    throw InvalidJson(Why::syntax, "invalid JSON at line " + std::to_string(line) + ", column " +
                                       std::to_string(column));
  }
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    // Unlike next_code_point, this check is strict.
    char32_t cp = b0 & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms, code points above U+10FFFF and surrogate halves all fail: C0 80 decodes to
    // 0, below the two-byte minimum of 0x80.
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace korvane::json_text
