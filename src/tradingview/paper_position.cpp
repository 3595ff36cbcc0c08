/*
 * Reads the Paper Trading service's answers. It unwraps the accounts and positions lists from an
 * optional `d` member and turns each positions entry into a PaperPosition or a BadEntry saying why
 * it cannot be used. Each member is looked up under two names, with null counting as absent. Wrong
 * types make the entry bad, while absent members take defaults. Entries that are not objects, or
 * whose id has the wrong type, are keyed by a hash of their JSON text.
 */
#include "tradingview/paper_position.hpp"

#include <cmath>
#include <cstdio>

#include "model/symbol_rules.hpp"
#include "util/py_format.hpp"
#include "util/text.hpp"

namespace korvane::tradingview {
namespace {

// The first of two members that is present and not null; nullptr when neither is.
const Json* first_of(const Json& entry, const char* name, const char* other) {
  // `name` is preferred, and a null `name` falls through to `other`.
  for (const char* n : {name, other}) {
    const auto it = entry.find(n);
    if (it != entry.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

// A number member: absent or null gives the default; a JSON number its value; anything else
// (text, a list, true) makes the entry unusable.
bool read_number(const Json& entry, const char* name, const char* other, double fallback,
                 double& out) {
  const Json* value = first_of(entry, name, other);
  if (!value) {
    out = fallback;
    return true;
  }
  if (!value->is_number()) return false;
  out = value->get<double>();
  // A non-finite result also marks the entry unusable.
  return std::isfinite(out);
}

bool read_text(const Json& entry, const char* name, const char* other, std::string& out) {
  const Json* value = first_of(entry, name, other);
  // An absent or null member leaves `out` unchanged, which here is its empty default.
  if (!value) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

std::string fingerprint_key(const Json& entry) {
  char hex[17];
  // The 64-bit FNV-1a hash of the entry's one-line JSON, written as 16 hex digits, so the same
  // entry gives the same key on every poll.
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(text::fnv1a64(json_text::line(entry))));
  return std::string("entry#") + hex;
}

}  // namespace

std::vector<Json> accounts_list(const Json& answer) {
  // A bare list is used as it is; {"d": {"id": 7}} gives one account, while {"d": 5} gives none.
  if (answer.is_array()) return {answer.begin(), answer.end()};
  if (!answer.is_object()) return {};
  const auto d = answer.find("d");
  const Json& inner = d != answer.end() ? *d : answer;
  if (inner.is_array()) return {inner.begin(), inner.end()};
  // A single object counts as an account only when it has an id.
  if (inner.is_object() && inner.contains("id")) return {inner};
  return {};
}

Json positions_value(const Json& answer) {
  if (!answer.is_object()) return answer;
  const auto d = answer.find("d");
  // An object without `d` is returned whole.
  return d != answer.end() ? *d : answer;
}

std::optional<std::string> side_action(const std::string& side_upper) {
  if (side_upper == "BUY" || side_upper == "LONG") return "BUY";
  if (side_upper == "SELL" || side_upper == "SHORT") return "SELL";
  return std::nullopt;
}

ReadEntry read_position(const Json& entry) {
  if (!entry.is_object()) return {std::nullopt, BadEntry{fingerprint_key(entry), "not an object"}};
  const auto id = entry.find("id");
  std::string key;
  if (id != entry.end() && (id->is_string() || id->is_number())) {
    // A string id is used unchanged, and a numeric id is turned into text by py_str.
    key = id->is_string() ? id->get<std::string>() : py_str(FormatArg(*id));
  } else if (id != entry.end() && !id->is_null()) {
    return {std::nullopt, BadEntry{fingerprint_key(entry), "its id is neither text nor a number"}};
  }
  // An empty string id, a null id and a missing id all end here, with neither a position nor a bad
  // entry.
  if (key.empty()) return {};

  PaperPosition p;
  p.key = key;
  std::string side;
  // From here on, bad entries are named by their id rather than by a fingerprint.
  const auto bad = [&](const char* why) { return ReadEntry{std::nullopt, BadEntry{key, why}}; };
  if (!read_text(entry, "symbol", "instrument", p.symbol)) return bad("its symbol is not text");
  if (!model::is_safe_symbol(p.symbol))
    return bad("its symbol holds a comma or a control character");
  // Both names are "side", so only that one member is read.
  if (!read_text(entry, "side", "side", side)) return bad("its side is not text");
  p.side = text::ascii_upper(side);
  // price and avgPrice fall back to each other in opposite orders, so a single present member
  // fills both fields.
  if (!read_number(entry, "price", "avgPrice", 0, p.price)) return bad("its price is not a number");
  if (!read_number(entry, "avgPrice", "price", 0, p.avg_price))
    return bad("its price is not a number");
  // A missing quantity defaults to 0.01, and a negative one is made positive by fabs.
  if (!read_number(entry, "qty", "amount", 0.01, p.quantity))
    return bad("its quantity is not a number");
  p.quantity = std::fabs(p.quantity);
  if (!read_number(entry, "stopLoss", "sl", 0, p.stop)) return bad("its stop is not a number");
  if (!read_number(entry, "takeProfit", "tp", 0, p.target))
    return bad("its target is not a number");
  return {p, std::nullopt};
}

std::optional<double> stop_distance_of(const PaperPosition& position) {
  // A stop of 0 counts as not known, as does an avg_price of 0 or less; avg 100 with stop 98.5
  // gives 1.5.
  if (position.avg_price > 0 && position.stop != 0)
    return std::fabs(position.avg_price - position.stop);
  return std::nullopt;
}

std::string printable(const std::string& text) {
  // Text longer than 100 bytes, or failing is_safe_symbol, is replaced by the placeholder.
  return text.size() <= 100 && model::is_safe_symbol(text) ? text : std::string("(not printable)");
}

}  // namespace korvane::tradingview
