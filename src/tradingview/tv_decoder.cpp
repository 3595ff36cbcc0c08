#include "tradingview/tv_decoder.hpp"

#include <array>
#include <stdexcept>

#include "core/signal_input.hpp"
#include "model/captured_trade.hpp"
#include "tradingview/tv_frames.hpp"
#include "util/text.hpp"

namespace korvane::tradingview {
namespace {

constexpr std::array<std::string_view, 10> kLoggedWords = {
    "order", "position", "execut", "trade",   "close",
    "place", "modify",   "cancel", "reverse", "broker"};

bool one_of(std::string_view method, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (method == name) return true;
  }
  return false;
}

// The first `count` characters (not bytes) of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U) ++at;
  }
  return text.substr(0, at);
}

const char* direction_name(FrameDirection direction) {
  return direction == FrameDirection::received ? "RECV" : "SENT";
}

const char* kind_name(HttpTradeKind kind) {
  switch (kind) {
    case HttpTradeKind::order:
      return "order";
    case HttpTradeKind::close:
      return "close";
    case HttpTradeKind::modify:
      return "modification";
  }
  return "request";
}

// Each element of a list of parameters, or the parameters themselves.
template <class Handle>
void for_each_element(const Json& params, Handle handle) {
  if (!params.is_array()) {
    handle(params);
    return;
  }
  for (const auto& element : params) handle(element);
}

Json level_value(double level) {
  return level == 0 ? Json(0) : Json(level);
}

Json member_or_null(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

}  // namespace

TvDecoder::TvDecoder(clock::Clock clock) : clock_(std::move(clock)) {}

TvDecoder::~TvDecoder() {
  sweeper_.stop();
}

void TvDecoder::set_trade_callback(TradeCallback callback) {
  callback_ = std::move(callback);
}

void TvDecoder::start() {
  sweeper_.start_periodic("tv-decoder", std::chrono::seconds(1), [this] { expire_unanswered(); });
}

void TvDecoder::websocket_payload(std::string_view payload, FrameDirection direction) {
  expire_unanswered();
  for (const auto& message : parse_tv_messages(payload)) dispatch_message(message, direction);
}

void TvDecoder::dispatch_message(const Json& message, FrameDirection direction) {
  const auto m = message.find("m");
  const std::string method = m != message.end() && m->is_string() ? m->get<std::string>() : "";
  if (method.empty()) return;
  const auto p = message.find("p");
  const Json params = p != message.end() ? *p : Json::array();
  const std::string lower = text::ascii_lower(method);
  const bool received = direction == FrameDirection::received;

  for (const auto word : kLoggedWords) {
    if (lower.find(word) == std::string::npos) continue;
    log_.info("🔌 WS %s: method=%s params=%s", direction_name(direction), method,
              std::string(first_chars(json_text::line(params), 300)));
    break;
  }

  if (received && one_of(lower, {"qsd", "quote_data"})) {
    try {
      quote_update(params);
    } catch (const std::exception&) {
      // A quote that cannot be read is no loss: the next one comes within a second.
    }
    return;
  }
  try {
    if (!received && one_of(lower, {"place_order", "placeorder", "create_order", "createorder",
                                    "modify_order", "modifyorder"})) {
      const bool modify = lower.starts_with("modify");
      for_each_element(params, [&](const Json& item) { forward(order_placement(item, modify)); });
    } else if (!received && one_of(lower, {"close_position", "closeposition", "close_trade",
                                           "reverse_position", "reverseposition"})) {
      const bool reverse = lower.starts_with("reverse");
      for_each_element(params, [&](const Json& item) { forward(position_close(item, reverse)); });
    } else if (received &&
               one_of(lower, {"positions", "position_update", "individual_position_response"})) {
      for_each_element(params, [&](const Json& item) { snapshot(item); });
    } else if (received && one_of(lower, {"execution", "order_event", "trade_event"})) {
      const bool execution_message = lower == "execution";
      for_each_element(params,
                       [&](const Json& item) { forward(execution(item, execution_message)); });
    }
  } catch (const std::exception& e) {
    log_.warning("Safe parser swallowed WS decoding error: %s", e.what());
  }
}

void TvDecoder::quote_update(const Json& params) {
  if (!params.is_array() || params.size() < 2 || !params[1].is_object()) return;
  const Json& quote = params[1];
  const Json name = member_or_null(quote, "n");
  const Json values = quote.contains("v") ? quote["v"] : Json::object();
  if (!name.is_string() || name.get_ref<const std::string&>().empty() || !values.is_object())
    return;
  const Json* price = values.contains("lp") && present(&values["lp"]) ? &values["lp"] : nullptr;
  if (!price && values.contains("last_price")) price = &values["last_price"];
  if (!price || price->is_null()) return;
  if (const auto number = parse_number(price))
    prices_.set(short_symbol(name.get_ref<const std::string&>()), *number);
}

TvDecoder::Trades TvDecoder::order_placement(const Json& item, bool modify) {
  auto fields = extract_trade_fields(item, "order");
  if (!fields) return {};
  if (modify) {
    if (fields->sl == 0 && fields->tp == 0) {
      log_.debug("Order change on %s without stops: nothing to copy", fields->symbol);
      return {};
    }
    log_.info("📤 Order modified: %s sl=%s tp=%s", fields->symbol, fields->sl, fields->tp);
    return {
        model::captured_modify(fields->symbol, level_value(fields->sl), level_value(fields->tp))};
  }
  if (fields->resting) {
    log_.info("⏸️ Resting order for %s not copied until it fills", fields->symbol);
    return {};
  }
  if (!side_known(*fields)) return {};
  log_.info("📤 Order placed: %s %s", *fields->direction > 0 ? "BUY" : "SELL", fields->symbol);
  return entry_trades(*fields, false);
}

TvDecoder::Trades TvDecoder::execution(const Json& item, bool from_execution_message) {
  auto fields = extract_trade_fields(item, from_execution_message ? "execution" : "order");
  if (!fields) return {};
  // An order event that tells of a working, cancelled or rejected order is no fill.
  if (fields->filled == false) return {};
  if (fields->resting && !from_execution_message && !fields->filled) return {};
  if (!side_known(*fields)) return {};
  log_.info("⚡ Execution: %s %s", *fields->direction > 0 ? "BUY" : "SELL", fields->symbol);
  return entry_trades(*fields, true);
}

void TvDecoder::snapshot(const Json& item) {
  const auto fields = extract_trade_fields(item, "position");
  if (!fields) return;
  if (fields->price > 0) prices_.set(fields->symbol, fields->price);
  std::lock_guard lock(mutex_);
  if (fields->quantity == 0 && !fields->direction) {
    positions_.forget(fields->symbol);
  } else if (fields->direction) {
    positions_.set(fields->symbol, *fields->direction, fields->quantity);
  }
}

TvDecoder::Trades TvDecoder::position_close(const Json& item, bool reverse) {
  if (!item.is_object()) return {};
  const auto symbol = close_symbol(item);
  if (symbol.empty()) return {};
  log_.info("📤 Close: %s", symbol);
  return close_trades(symbol, reverse);
}

bool TvDecoder::side_known(const TradeFields& fields) const {
  if (fields.direction) return true;
  log_.warning("⚠️ Trade on %s skipped: side '%s' is neither buy nor sell", fields.symbol,
               std::string(first_chars(fields.side, 20)));
  return false;
}

Json TvDecoder::entry_record(const TradeFields& fields, int direction, std::optional<double> lot) {
  double price = fields.price;
  if (price > 0) {
    prices_.set(fields.symbol, price);
  } else {
    price = prices_.get(fields.symbol).value_or(0.0);
  }
  return model::captured_entry(direction > 0 ? "BUY" : "SELL", fields.symbol, fields.side, lot,
                               fields.sl, fields.tp, price);
}

TvDecoder::Trades TvDecoder::entry_trades(const TradeFields& fields, bool is_fill) {
  const auto now = clock_();
  const int direction = *fields.direction;
  const auto lot = [](double quantity) {
    return quantity > 0 ? std::optional<double>(quantity) : std::nullopt;
  };
  std::unique_lock lock(mutex_);
  if (memory_.seen_before({fields.symbol, direction, fields.quantity, fields.ids}, now)) {
    lock.unlock();
    log_.info("🔁 %s %s already copied: not copied again", direction > 0 ? "BUY" : "SELL",
              fields.symbol);
    return {};
  }
  if (is_fill) {
    const auto awaited = awaited_fills_.find(fields.symbol);
    if (awaited != awaited_fills_.end()) {
      const bool fresh = now - awaited->second.since <= kFillFollowsClose;
      const bool matches = awaited->second.direction == 0 || awaited->second.direction == direction;
      if (fresh && matches) {
        if (awaited->second.after) {
          positions_.set(fields.symbol, awaited->second.after->direction,
                         awaited->second.after->quantity);
        } else {
          positions_.forget(fields.symbol);
        }
        awaited_fills_.erase(awaited);
        lock.unlock();
        log_.info("🔁 Fill of the close of %s already copied", fields.symbol);
        return {};
      }
      if (!fresh) awaited_fills_.erase(awaited);
    }
  }
  const auto result = positions_.apply_fill(fields.symbol, direction, fields.quantity);
  lock.unlock();
  switch (result.effect) {
    case KnownPositions::Effect::opened:
      return {entry_record(fields, direction, lot(fields.quantity))};
    case KnownPositions::Effect::flattened:
      log_.info("🏁 %s exit fill closes the position", fields.symbol);
      return {model::captured_close(fields.symbol)};
    case KnownPositions::Effect::reduced:
      log_.info("➖ %s position reduced: nothing to copy", fields.symbol);
      return {};
    case KnownPositions::Effect::reversed:
      log_.info("🔄 %s fill reverses the position", fields.symbol);
      return {model::captured_close(fields.symbol),
              entry_record(fields, direction, lot(result.remainder))};
  }
  return {};
}

TvDecoder::Trades TvDecoder::close_trades(const std::string& symbol, bool reverse) {
  const auto now = clock_();
  std::unique_lock lock(mutex_);
  const auto known = positions_.find(symbol);
  Trades trades = {model::captured_close(symbol)};
  if (!known) {
    awaited_fills_[symbol] = {0, now, std::nullopt};
    lock.unlock();
    if (reverse)
      log_.warning("⚠️ Reverse of %s with no known side: only the close is copied", symbol);
    return trades;
  }
  if (!reverse) {
    positions_.forget(symbol);
    awaited_fills_[symbol] = {-known->direction, now, std::nullopt};
    return trades;
  }
  const KnownPositions::Position after{-known->direction, known->quantity};
  positions_.set(symbol, after.direction, after.quantity);
  awaited_fills_[symbol] = {after.direction, now, after};
  lock.unlock();
  TradeFields fields;
  fields.symbol = symbol;
  fields.side = after.direction > 0 ? "buy" : "sell";
  trades.push_back(
      entry_record(fields, after.direction,
                   after.quantity > 0 ? std::optional<double>(after.quantity) : std::nullopt));
  return trades;
}

void TvDecoder::http_post(const CapturedPost& post) {
  expire_unanswered();
  try {
    const auto kind = http_trade_kind(post.url);
    if (!kind) return;
    const auto body = decode_http_body(post.body);
    if (!body) return;
    HeldPost held{*kind, "", std::nullopt, Json(), Json(), clock_()};
    switch (*kind) {
      case HttpTradeKind::order: {
        auto fields = extract_trade_fields(*body, "order");
        if (!fields) return;
        if (fields->resting) {
          log_.info("⏸️ Resting order for %s not copied until it fills", fields->symbol);
          return;
        }
        if (!side_known(*fields)) return;
        held.symbol = fields->symbol;
        held.fields = std::move(fields);
        break;
      }
      case HttpTradeKind::close:
        held.symbol = close_symbol(*body);
        break;
      case HttpTradeKind::modify: {
        const Json symbol = member_or_null(*body, "symbol");
        if (!symbol.is_null() && !symbol.is_string())
          throw std::runtime_error("symbol is not a text");
        held.symbol = symbol.is_string() ? short_symbol(symbol.get<std::string>()) : "";
        held.sl = member_or_null(*body, "sl");
        held.tp = member_or_null(*body, "tp");
        if (!present(&held.sl) && !present(&held.tp)) return;
        break;
      }
    }
    if (held.symbol.empty()) return;
    log_.debug("⏳ HTTP %s for %s held until TradingView answers", kind_name(held.kind),
               held.symbol);
    std::lock_guard lock(mutex_);
    held_posts_.insert_or_assign(post.request_id, std::move(held));
  } catch (const std::exception& e) {
    log_.warning("Safe parser swallowed HTTP decoding error: %s", e.what());
  }
}

void TvDecoder::http_response(std::string_view request_id, int status) {
  expire_unanswered();
  std::unique_lock lock(mutex_);
  const auto it = held_posts_.find(request_id);
  if (it == held_posts_.end()) return;
  const HeldPost held = std::move(it->second);
  held_posts_.erase(it);
  lock.unlock();
  if (status < 200 || status > 299) {
    log_.warning("⚠️ TradingView answered HTTP %d to the %s of %s: not copied", status,
                 kind_name(held.kind), held.symbol);
    return;
  }
  forward(released_post(held));
}

void TvDecoder::http_failed(std::string_view request_id, std::string_view error_text) {
  std::unique_lock lock(mutex_);
  const auto it = held_posts_.find(request_id);
  if (it == held_posts_.end()) return;
  const HeldPost held = std::move(it->second);
  held_posts_.erase(it);
  lock.unlock();
  log_.warning("⚠️ The %s of %s did not reach TradingView (%s): not copied",
               kind_name(held.kind), held.symbol, std::string(first_chars(error_text, 100)));
}

void TvDecoder::expire_unanswered() {
  const auto now = clock_();
  std::vector<HeldPost> overdue;
  {
    std::lock_guard lock(mutex_);
    for (auto it = held_posts_.begin(); it != held_posts_.end();) {
      if (now - it->second.since < kAnswerTimeout) {
        ++it;
        continue;
      }
      overdue.push_back(std::move(it->second));
      it = held_posts_.erase(it);
    }
  }
  for (const auto& held : overdue) {
    log_.warning("⚠️ No answer from TradingView within 30 s to the %s of %s: not copied",
                 kind_name(held.kind), held.symbol);
  }
}

TvDecoder::Trades TvDecoder::released_post(const HeldPost& held) {
  switch (held.kind) {
    case HttpTradeKind::order:
      log_.info("🌐 HTTP Order: %s %s", *held.fields->direction > 0 ? "BUY" : "SELL", held.symbol);
      return entry_trades(*held.fields, false);
    case HttpTradeKind::close: {
      const auto now = clock_();
      {
        std::lock_guard lock(mutex_);
        const auto last = last_http_close_.find(held.symbol);
        if (last != last_http_close_.end() && now - last->second < kCloseDebounce) {
          log_.debug("🔇 Duplicate CLOSE for %s (debounced)", held.symbol);
          return {};
        }
        last_http_close_[held.symbol] = now;
      }
      log_.info("🌐 HTTP Close: %s", held.symbol);
      return close_trades(held.symbol, false);
    }
    case HttpTradeKind::modify:
      log_.info("🌐 HTTP Modify: %s sl=%s tp=%s", held.symbol, held.sl, held.tp);
      return {model::captured_modify(held.symbol, held.sl, held.tp)};
  }
  return {};
}

void TvDecoder::forward(const Trades& trades) {
  for (const auto& trade : trades) {
    log_.info("📡 Trade detected: %s %s lot=%s sl=%s tp=%s", trade["action"], trade["symbol"],
              member_or_null(trade, "lot"), member_or_null(trade, "sl"),
              member_or_null(trade, "tp"));
    if (!callback_) {
      log_.warning("No trade callback registered — trade not forwarded");
      continue;
    }
    try {
      callback_(trade);
    } catch (const std::exception& e) {
      log_.error("Failed to forward trade: %s", e.what());
    }
  }
}

}  // namespace korvane::tradingview
