/*
 * Checks and reshapes order symbols: a byte-level safety test, a blank test, a printable form for
 * logs, a scan of a symbol map for unusable targets, and removal of the exchange prefix.
 */
#include "model/symbol_rules.hpp"

#include "util/json_text.hpp"
#include "util/text.hpp"

namespace korvane::model {

bool is_safe_symbol(std::string_view symbol) {
  if (!json_text::is_utf8(symbol)) return false;
  for (std::size_t i = 0; i < symbol.size(); ++i) {
    const auto c = static_cast<unsigned char>(symbol[i]);
    // Once the text is known to be UTF-8, a byte below 0x80 is a whole character, so comma, C0
    // controls and DEL are caught byte by byte.
    if (c == ',' || c < 0x20 || c == 0x7F) return false;
    // C1 controls (U+0080..U+009F) are line breaks to some readers.
    if (c == 0xC2 && i + 1 < symbol.size() && static_cast<unsigned char>(symbol[i + 1]) <= 0x9F) {
      return false;
    }
  }
  return true;
}

bool is_blank_symbol(std::string_view symbol) {
  return text::trim(symbol).empty();
}

std::string printable_symbol(std::string_view symbol) {
  constexpr std::size_t kLongest = 100;
  // Text longer than 100 bytes is hidden even when it is safe.
  return symbol.size() <= kLongest && is_safe_symbol(symbol) ? std::string(symbol)
                                                             : std::string("(not printable)");
}

std::vector<std::string> keys_without_target(const Json& map) {
  std::vector<std::string> keys;
  if (!map.is_object()) return keys;
  for (const auto& [key, target] : map.items()) {
    if (!target.is_string() || is_blank_symbol(target.get_ref<const std::string&>())) {
      keys.push_back(key);
    }
  }
  return keys;
}

std::string short_symbol(std::string_view symbol) {
  // rfind takes the last colon, so "A:B:EURUSD" gives "EURUSD". Text without a colon stays whole,
  // and a trailing colon gives empty text.
  const auto colon = symbol.rfind(':');
  return std::string(colon == std::string_view::npos ? symbol : symbol.substr(colon + 1));
}

}  // namespace korvane::model
