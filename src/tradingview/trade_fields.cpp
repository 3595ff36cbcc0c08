/*
 * Reads one TradingView order, execution or position item into TradeFields. Each field is looked
 * up under alternative keys, first on the item and, for some fields, also in its `v` object;
 * present() decides whether a value counts. A symbol, quantity, stop loss or take profit of the
 * wrong type throws, while price candidates that do not parse are skipped. close_symbol() reads
 * only the symbol of close and modify items.
 */
#include "tradingview/trade_fields.hpp"

#include <array>
#include <cmath>
#include <stdexcept>

#include "core/signal_input.hpp"
#include "util/json_value.hpp"
#include "util/text.hpp"

namespace korvane::tradingview {
namespace {

// Returns null for a non-object or a missing key.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The item's `v` object; a `v` of another kind cannot be read.
const Json* values_of(const Json& item) {
  const Json* v = member(item, "v");
  // An absent or null `v` means there is none; any other non-object throws.
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) throw std::runtime_error("member v is not an object");
  return v;
}

// The first present value under `keys`: the item's own, else (when `v` is given) the one
// under the same key in `v`.
template <std::size_t N>
const Json* first_present(const Json& item, const std::array<std::string_view, N>& keys,
                          const Json* v = nullptr) {
  for (const auto key : keys) {
    // Each key is tried on the item and then in `v` before the next key, so key order outranks
    // location: "qty" in `v` beats "amount" on the item.
    if (const Json* value = member(item, key); present(value)) return value;
    if (const Json* value = v ? member(*v, key) : nullptr; present(value)) return value;
  }
  return nullptr;
}

std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Numbers go through json_text::number; other kinds become their JSON text.
  if (value.is_number()) return json_text::number(value);
  return value.dump();
}

double required_number(const Json* value, const char* what) {
  // An absent value gives 0; a value that parse_number() cannot read throws, naming `what`.
  if (!value) return 0;
  const auto number = parse_number(value);
  if (!number) throw std::runtime_error(std::string(what) + " is not a number");
  return *number;
}

bool is_side_word(std::string_view text) {
  const auto lower = text::ascii_lower(text);
  return lower == "buy" || lower == "sell" || lower == "long" || lower == "short";
}

// Limit, stop and stop-limit orders rest until the price reaches them. TradingView's broker
// messages give the type as a word or as its number (1 limit, 2 market, 3 stop, 4 stop-limit).
bool resting_type(const Json* type) {
  if (!type) return false;
  if (type->is_number()) {
    const double n = type->get<double>();
    return n == 1 || n == 3 || n == 4;
  }
  if (!type->is_string()) return false;
  const auto lower = text::ascii_lower(type->get_ref<const std::string&>());
  // Substring matching, so "stop_limit" and "StopLimit" both count as resting.
  return lower.find("limit") != std::string::npos || lower.find("stop") != std::string::npos;
}

// Whether an order's status says it has filled: the words filled/executed, or status 2.
std::optional<bool> fill_status(const Json* status) {
  // present() treats 0 as absent, so a numeric status 0 gives nullopt rather than false.
  if (!present(status)) return std::nullopt;
  if (status->is_number()) return status->get<double>() == 2;
  // A present value that is neither a number nor a string, such as true, reads as not filled.
  if (!status->is_string()) return false;
  const auto lower = text::ascii_lower(status->get_ref<const std::string&>());
  // "partially_filled" contains "fill" and therefore reads as filled.
  return lower.find("fill") != std::string::npos || lower.find("execut") != std::string::npos;
}

// Whether an order's status says it will never fill: the words reject/cancel, or TradingView's
// numbers for them (1 cancelled, 5 rejected).
bool refused_status(const Json* status) {
  if (!present(status)) return false;
  if (status->is_number()) return status->get<double>() == 1 || status->get<double>() == 5;
  if (!status->is_string()) return false;
  const auto lower = text::ascii_lower(status->get_ref<const std::string&>());
  return lower.find("reject") != std::string::npos || lower.find("cancel") != std::string::npos;
}

void add_ids(const Json& item, const Json* v, std::initializer_list<std::string_view> keys,
             std::string_view kind, TradeFields& out) {
  for (const auto key : keys) {
    // Each key is tried on the item and then in `v`, so an id found in both is pushed twice:
    // {"id":5,"v":{"id":5}} gives "order:5" two times.
    for (const Json* where : {&item, v}) {
      const Json* value = where ? member(*where, key) : nullptr;
      // present() skips ids of 0 or "", and ids that are objects or arrays are ignored.
      if (!present(value) || !(value->is_string() || value->is_number())) continue;
      out.ids.push_back(std::string(kind) + ":" + as_text(*value));
      // has_order_id is set by any id of kind "order", including the item's own `id` when id_kind
      // is "order".
      if (kind == "order") out.has_order_id = true;
    }
  }
}

}  // namespace

bool present(const Json* value) {
  return value && truthy(*value);
}

std::optional<int> side_direction(std::string_view side_text) {
  const auto lower = text::ascii_lower(side_text);
  if (lower == "buy" || lower == "long" || lower == "1") return 1;
  // "s" is accepted for sell, but no single-letter form exists for buy.
  if (lower == "sell" || lower == "short" || lower == "s" || lower == "-1") return -1;
  return std::nullopt;
}

std::optional<TradeFields> extract_trade_fields(const Json& item, std::string_view id_kind) {
  if (!item.is_object()) return std::nullopt;
  static constexpr std::array<std::string_view, 5> kSymbolKeys = {"instrument", "symbol", "ticker",
                                                                  "shortName", "name"};
  static constexpr std::array<std::string_view, 6> kQuantityKeys = {
      "qty", "amount", "quantity", "volume", "currentQty", "filledQty"};
  static constexpr std::array<std::string_view, 3> kSlKeys = {"stopLoss", "sl", "stop_loss"};
  static constexpr std::array<std::string_view, 3> kTpKeys = {"takeProfit", "tp", "take_profit"};
  static constexpr std::array<std::string_view, 6> kPriceKeys = {
      "price", "avgPrice", "avg_price", "last_price", "currentPrice", "openPrice"};

  const Json* v = values_of(item);
  TradeFields out;

  // The symbol keys are read on the item only; `v` is consulted for "symbol" alone.
  const Json* symbol = first_present(item, kSymbolKeys);
  if (!symbol && v) symbol = member(*v, "symbol");
  // An absent symbol is only rejected further down, after quantity and stops, so those can still
  // throw first.
  if (present(symbol) && !symbol->is_string()) throw std::runtime_error("symbol is not a text");

  const Json* side = member(item, "side");
  if (!present(side)) {
    const Json* type = member(item, "type");
    // `type` stands in for the side only when it holds a side word, so an order type such as 2 or
    // "limit" is not read as a side.
    side = present(type) && type->is_string() && is_side_word(type->get<std::string>()) ? type
                                                                                        : nullptr;
  }
  if (!present(side)) side = member(item, "direction");
  if (!present(side) && v) side = member(*v, "side");
  if (present(side)) {
    const auto text = as_text(*side);
    out.side = text::ascii_lower(text);
    // A numeric side of 1 gives +1 and -1 gives -1; another number such as 2 gives nullopt, while
    // `side` keeps its text "2".
    out.direction = side->is_number() ? side_direction(side->get<double>() == 1    ? "1"
                                                       : side->get<double>() == -1 ? "-1"
                                                                                   : "")
                                      : side_direction(text);
  }

  // The sign is dropped, so the direction comes only from the side: a qty of -3 becomes 3.
  out.quantity = std::fabs(required_number(first_present(item, kQuantityKeys, v), "quantity"));
  // Stop loss and take profit are read on the item only, never in `v`.
  out.sl = required_number(first_present(item, kSlKeys), "stop loss");
  out.tp = required_number(first_present(item, kTpKeys), "take profit");

  if (!present(symbol)) return std::nullopt;
  out.symbol = short_symbol(symbol->get_ref<const std::string&>());
  // A symbol such as "FX:" shortens to "" and yields nullopt.
  if (out.symbol.empty()) return std::nullopt;

  // The first parseable candidate wins, in key order with the item before `v`; 0 when none.
  // present() also skips a price of 0.
  out.price = [&] {
    for (const auto key : kPriceKeys) {
      for (const Json* where : {&item, v}) {
        const Json* value = where ? member(*where, key) : nullptr;
        if (!present(value)) continue;
        if (const auto number = parse_number(value)) return *number;  // else pass it over
      }
    }
    return 0.0;
  }();

  const Json* type = member(item, "type");
  if (!present(type)) type = member(item, "orderType");
  if (!present(type) && v) type = member(*v, "type");
  out.resting = resting_type(type);

  const Json* status = member(item, "status");
  if (!present(status) && v) status = member(*v, "status");
  out.filled = fill_status(status);
  // The two flags are independent: "cancelled" gives filled false and refused true, and a missing
  // status gives nullopt and false.
  out.refused = refused_status(status);

  static constexpr std::array<std::string_view, 4> kParentKeys = {"parentId", "parent_id",
                                                                  "positionId", "position_id"};
  // positionId is also a parent key, so any item carrying one, including a position item's own, is
  // marked protective.
  out.protective = first_present(item, kParentKeys, v) != nullptr;
  static constexpr std::array<std::string_view, 3> kAccountKeys = {"account", "accountId",
                                                                   "account_id"};
  if (const Json* account = first_present(item, kAccountKeys, v);
      account && (account->is_string() || account->is_number())) {
    // The account text is cut to at most 64 bytes.
    out.account = as_text(*account).substr(0, 64);
  }

  // The item's own `id` is tagged with id_kind, such as "execution:" in an execution message.
  add_ids(item, v, {"id"}, id_kind, out);
  add_ids(item, v, {"orderId", "order_id"}, "order", out);
  add_ids(item, v, {"executionId", "execution_id", "execId"}, "execution", out);
  add_ids(item, v, {"positionId", "position_id"}, "position", out);
  return out;
}

std::string close_symbol(const Json& item) {
  static constexpr std::array<std::string_view, 3> kKeys = {"instrument", "symbol", "ticker"};
  const Json* symbol = first_present(item, kKeys);
  // An absent value, or one present() rejects such as "", gives an empty symbol.
  if (!symbol) return "";
  if (!symbol->is_string()) throw std::runtime_error("symbol is not a text");
  return short_symbol(symbol->get_ref<const std::string&>());
}

}  // namespace korvane::tradingview
