/*
 * Turns the TradingView page's WebSocket messages and HTTP trade requests into trade records and
 * notes for the copier. Placements, closes and modifications going out set one expectation per
 * account and symbol. Fills and position snapshots coming in update a position model. decide()
 * compares each position's direction with the one last settled and with the side the capture book
 * holds a copy on, and emits close and entry records from that. HTTP requests are held by request
 * id until a 2xx answer releases them, and a sweep takes the baseline, copies overdue entries and
 * drops stale waits. All state is guarded by mutex_, and records go to the callbacks only after it
 * is released.
 */
#include "tradingview/tv_decoder.hpp"

#include <array>
#include <stdexcept>

#include "core/signal_input.hpp"
#include "model/captured_trade.hpp"
#include "tradingview/cdp_rules.hpp"
#include "tradingview/tv_frames.hpp"
#include "util/py_format.hpp"
#include "util/text.hpp"

namespace korvane::tradingview {
namespace {

// Fragments rather than whole names: the lowercased method is logged when it contains any of them,
// so "execut" matches any name containing it, such as "execution".
constexpr std::array<std::string_view, 10> kLoggedWords = {
    "order", "position", "execut", "trade",   "close",
    "place", "modify",   "cancel", "reverse", "broker"};

// An exact, case-sensitive match. Callers pass the lowercased method, so the names they list are
// written in lower case.
bool one_of(std::string_view method, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (method == name) return true;
  }
  return false;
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
    case HttpTradeKind::cancel:
      return "cancel";
  }
  return "request";
}

const char* side_name(int direction) {
  return direction > 0 ? "long" : direction < 0 ? "short" : "flat";
}

// Each element of a list of parameters, or the parameters themselves.
template <class Handle>
void for_each_element(const Json& params, Handle handle) {
  // Anything that is not an array is handled as one element. An empty array handles nothing.
  if (!params.is_array()) {
    handle(params);
    return;
  }
  for (const auto& element : params) handle(element);
}

// A zero level becomes the integer 0 rather than 0.0; any other level keeps its double value.
Json level_value(double level) {
  return level == 0 ? Json(0) : Json(level);
}

// A missing key gives JSON null, so callers treat an absent member and an explicit null alike.
Json member_or_null(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

}  // namespace

TvDecoder::TvDecoder(clock::Clock clock, CaptureBook* book)
    : clock_(std::move(clock)), book_(book) {}

// The periodic task calls sweep() on this object, so it is stopped before the members it reads are
// destroyed.
TvDecoder::~TvDecoder() {
  sweeper_.stop();
}

void TvDecoder::set_trade_callback(TradeCallback callback) {
  callback_ = std::move(callback);
}

void TvDecoder::set_note_callback(NoteCallback callback) {
  note_callback_ = std::move(callback);
}

std::vector<std::string> TvDecoder::accounts_seen() {
  std::lock_guard lock(mutex_);
  return model_.accounts();
}

// Runs sweep() every second on the sweeper's thread, besides the sweep most events run first; both
// paths take mutex_ inside sweep().
void TvDecoder::start() {
  sweeper_.start_periodic("tv-decoder", std::chrono::seconds(1), [this] { sweep(); });
}

// A new attach drops the baseline. Until a complete positions list arrives, or kBaselineWait
// passes in sweep(), fills and snapshots only update the model and nothing is decided.
void TvDecoder::session_attached() {
  std::lock_guard lock(mutex_);
  baseline_ = false;
  attached_at_ = clock_();
}

void TvDecoder::websocket_payload(std::string_view payload, FrameDirection direction) {
  // Timers run first, so placements that are overdue and posts that went unanswered are settled
  // before this frame is read.
  sweep();
  std::size_t too_deep = 0;
  // too_deep counts messages refused for their nesting; the remaining messages are still
  // dispatched.
  const auto messages = parse_tv_messages(payload, &too_deep);
  if (too_deep > 0) {
    log_.warning("⚠️ %d WebSocket message(s) nested deeper than %d levels refused",
                 static_cast<int>(too_deep), static_cast<int>(json_text::kMaxNesting));
  }
  for (const auto& message : messages) dispatch_message(message, direction);
}

void TvDecoder::dispatch_message(const Json& message, FrameDirection direction) {
  const auto m = message.find("m");
  // A message without a string "m" is ignored. A missing "p" becomes an empty array, which
  // for_each_element walks as no elements.
  const std::string method = m != message.end() && m->is_string() ? m->get<std::string>() : "";
  if (method.empty()) return;
  const auto p = message.find("p");
  // Static, so the reference bound to it below stays valid for the whole call.
  static const Json kNoParams = Json::array();
  const Json& params = p != message.end() ? *p : kNoParams;
  const std::string lower = text::ascii_lower(method);
  const bool received = direction == FrameDirection::received;

  // At most one debug line per message, even when several fragments match.
  for (const auto word : kLoggedWords) {
    if (lower.find(word) == std::string::npos) continue;
    // Names and sizes only: parameters carry account numbers and more.
    log_.debug("🔌 WS %s: method=%s params=%s", direction_name(direction), first_chars(method, 40),
               shape_for_log(params));
    break;
  }

  // Quotes only update the last prices kept for entry records. They never produce a record, so
  // nothing is gathered for forwarding.
  if (received && one_of(lower, {"qsd", "quote_data"})) {
    try {
      quote_update(params);
    } catch (const std::exception&) {
      // A quote that cannot be read is no loss: the next one comes within a second.
    }
    return;
  }
  // Collects records from whichever branch runs. It is forwarded at the end even when decoding
  // throws part way, so records made before the error still leave.
  Trades out;
  try {
    if (!received && one_of(lower, {"place_order", "placeorder", "create_order", "createorder",
                                    "modify_order", "modifyorder"})) {
      // Both "modify_order" and "modifyorder" start with "modify"; the other names are new
      // placements.
      const bool modify = lower.starts_with("modify");
      for_each_element(params, [&](const Json& item) { order_placement(item, modify, out); });
    } else if (!received && one_of(lower, {"close_position", "closeposition", "close_trade",
                                           "reverse_position", "reverseposition"})) {
      // Both reverse spellings start with "reverse"; the remaining names are plain closes.
      const bool reverse = lower.starts_with("reverse");
      for_each_element(params, [&](const Json& item) { position_close(item, reverse, out); });
    } else if (received &&
               one_of(lower, {"positions", "position_update", "individual_position_response"})) {
      // "positions" is the account's whole list: what it leaves out is flat.
      const bool complete = lower == "positions" && params.is_array();
      // Holds the open positions the list named. Flat entries are not added, so they count as
      // unlisted below.
      std::set<Position*> listed;
      for_each_element(params, [&](const Json& item) { snapshot(item, complete, &listed, out); });
      // Taken only after the snapshot calls, because snapshot() locks mutex_ itself for each item.
      std::lock_guard lock(mutex_);
      if (complete) {
        std::set<std::string> accounts;
        for (const auto* position : listed) accounts.insert(position->account);
        // Example: the list names account A's long on X only. A short on Y in account A that the
        // model still holds is set flat and, once a baseline exists, handed to evidence(), which
        // can close its copy. Positions of accounts the list does not name are left as they are.
        for (auto* position : model_.all()) {
          const bool account_listed =
              accounts.contains(position->account) || (listed.empty() && model_.accounts().empty());
          if (listed.contains(position) || !account_listed || position->direction == 0) continue;
          model_.set(*position, 0, 0);
          if (baseline_) evidence(*position, nullptr, out);
        }
      }
      // The first complete list after an attach becomes the baseline; its open positions are the
      // starting point.
      if (!baseline_ && complete) take_baseline(true, out);
    } else if (received && one_of(lower, {"execution", "order_event", "trade_event"})) {
      // Tells order_event how to read the fill flag: an execution message counts as a fill unless
      // it says otherwise.
      const bool execution_message = lower == "execution";
      for_each_element(params,
                       [&](const Json& item) { order_event(item, execution_message, out); });
    }
  } catch (const std::exception& e) {
    // The exception stops the remaining elements of this message. Records gathered before it are
    // still forwarded below.
    log_.warning("Safe parser swallowed WS decoding error: %s", e.what());
  }
  forward(out);
}

void TvDecoder::quote_update(const Json& params) {
  // Expects params shaped like [session, {"n": name, "v": {...}}]; any other shape is ignored. The
  // price is taken from "lp" when present() accepts it, otherwise from "last_price", and it is
  // stored under the quote's name.
  if (!params.is_array() || params.size() < 2 || !params[1].is_object()) return;
  const Json& quote = params[1];
  const Json name = member_or_null(quote, "n");
  const auto values_it = quote.find("v");
  if (values_it == quote.end() || !values_it->is_object()) return;
  const Json& values = *values_it;
  if (!name.is_string() || name.get_ref<const std::string&>().empty()) return;
  const Json* price = values.contains("lp") && present(&values["lp"]) ? &values["lp"] : nullptr;
  if (!price && values.contains("last_price")) price = &values["last_price"];
  if (!price || price->is_null()) return;
  if (const auto number = parse_number(price))
    prices_.set(name.get_ref<const std::string&>(), *number);
}

bool TvDecoder::side_known(const TradeFields& fields) const {
  // direction is empty when the side is neither buy nor sell; such trades are skipped with a
  // warning.
  if (fields.direction) return true;
  log_.warning("⚠️ Trade on %s skipped: side '%s' is neither buy nor sell", fields.symbol,
               first_chars(fields.side, 20));
  return false;
}

bool TvDecoder::account_copied(const std::string& account) {
  // An empty account, a missing book or an account the book copies all count as copied. Each
  // refused account is warned about once. The set is capped at 64, so accounts beyond that are
  // refused without a warning.
  if (account.empty() || !book_ || book_->copies_account(account)) return true;
  if (ignored_accounts_.size() < 64 && ignored_accounts_.insert(account).second) {
    log_.warning(
        "⚠️ TradingView account %s is not in tv_copy_accounts: its trades are not copied",
        account);
  }
  return false;
}

int TvDecoder::copied_direction(const Position& position) {
  // Zero when there is no book or no copy is held; otherwise the sign of the copy's side.
  return book_ ? book_->copied_direction(short_symbol(position.symbol), position.account) : 0;
}

void TvDecoder::not_copied(const std::string& symbol, const std::string& account,
                           const std::string& why, Trades& out) {
  // Notes go into out as {"note": {...}}, so forward() hands them to the note callback instead of
  // the trade callback.
  log_.warning("⚠️ %s not copied: %s", symbol, why);
  Json note = {{"symbol", symbol}, {"reason", why}};
  if (!account.empty()) note["account"] = account;
  out.push_back({{"note", std::move(note)}});
}

Json TvDecoder::entry_record(const Position& position, const TradeFields* fields, int direction) {
  const auto symbol = short_symbol(position.symbol);
  // Example: a fill price of 0 with a last quote of 1.25 gives an entry at 1.25, and with no quote
  // an entry at 0. A positive price is also stored as the symbol's last price.
  double price = fields ? fields->price : 0;
  if (price > 0) {
    prices_.set(position.symbol, price);
  } else {
    price = prices_.get(position.symbol).value_or(0.0);
  }
  // The order's size when it is positive, otherwise the position's. The lot is passed as empty
  // when neither size is positive.
  const double quantity = fields && fields->quantity > 0 ? fields->quantity : position.quantity;
  auto record =
      model::captured_entry(direction > 0 ? "BUY" : "SELL", symbol, fields ? fields->side : "",
                            quantity > 0 ? std::optional<double>(quantity) : std::nullopt,
                            fields ? fields->sl : 0, fields ? fields->tp : 0, price);
  if (!position.account.empty()) record["account"] = position.account;
  return record;
}

Json TvDecoder::close_record(const Position& position) {
  auto record = model::captured_close(short_symbol(position.symbol));
  if (!position.account.empty()) record["account"] = position.account;
  return record;
}

void TvDecoder::decide(Position& position, const TradeFields* fields, Trades& out) {
  const int now = position.direction;
  // Acts only when the direction has moved off the one last settled. Example: settled +1, now -1,
  // copy long (+1): a close of the copy, then a SELL entry. Now 0 with a long copy: only the
  // close. Now +1 after settled -1, with the copy already long: a note instead of a second entry.
  if (now == position.settled) return;
  const int copied = copied_direction(position);
  const auto symbol = short_symbol(position.symbol);
  if (!account_copied(position.account)) {
    // Settled even for accounts that are not copied, so the same change is not decided again.
    position.settled = now;
    return;
  }
  if (copied != 0 && copied != now) {
    log_.info("🏁 %s is %s: the copy closes", symbol, side_name(now));
    out.push_back(close_record(position));
  }
  if (now != 0 && copied != now) {
    log_.info("📈 %s is %s: the entry is copied", symbol, side_name(now));
    out.push_back(entry_record(position, fields, now));
  } else if (now != 0 && position.settled != 0 && copied == now) {
    not_copied(symbol, position.account,
               "same direction: terminals size their own lots, a CLOSE closes the whole symbol",
               out);
  }
  position.settled = now;
}

TvDecoder::Expectation* TvDecoder::expectation_of(const Position& position) {
  // A linear scan. There is at most one expectation per account and symbol, because place() and
  // position_close() erase the old one before adding theirs.
  for (auto& e : expectations_) {
    if (e.account == position.account && e.symbol == position.symbol) return &e;
  }
  return nullptr;
}

// The traffic told something of `position`: it settles a placement waiting for its fill
// when it shows the position the placement meant; else it is a change to decide on, unless
// a copied placement's fill is still awaited (the snapshot may be older than the order).
void TvDecoder::evidence(Position& position, const TradeFields* fields, Trades& out) {
  auto* expected = expectation_of(position);
  if (expected) {
    // The position is not yet where the placement aimed, so nothing is decided and the expectation
    // keeps waiting.
    if (position.direction != expected->target) {
      if (expected->entry_copied || expected->target == 0) return;
      return;  // not filled yet: the sweep copies it after kPlacementWait
    }
    // Copied out before the erase, which invalidates expected.
    const TradeFields placed = expected->fields;
    const bool copied = expected->entry_copied;
    std::erase_if(expectations_, [&](const Expectation& e) { return &e == expected; });
    if (copied) return;
    // Uses the placement's side, quantity and stops, and the fill's price when it has one.
    TradeFields merged = placed;
    if (fields && fields->price > 0) merged.price = fields->price;
    decide(position, &merged, out);
    return;
  }
  decide(position, fields, out);
}

void TvDecoder::place(const TradeFields& fields, bool copy_entry_now, Trades& out) {
  Position& position = model_.position(fields.account, fields.symbol);
  const int side = *fields.direction;
  const int copied = copied_direction(position);
  // When the model shows flat, the held copy's side counts as the side before. Example: long 3,
  // sell 5 gives target -1, a reversal. Sell 3, or a sell with no size, gives target 0. Sell 1 is
  // a partial close and is only noted. A buy on the same long is an addition and is also only
  // noted.
  const int before = position.direction != 0 ? position.direction : copied;
  int target = side;
  if (before == -side) {
    const double open = position.quantity;
    if (fields.quantity > 0 && open > 0 && fields.quantity < open) {
      same_direction_change(position, false, out);
      return;
    }
    target = fields.quantity > 0 && open > 0 && fields.quantity > open ? side : 0;
  } else if (before == side) {
    same_direction_change(position, true, out);
    return;
  }
  if (!account_copied(position.account)) return;
  // An exit leaves at once: a lost exit costs more than a late one.
  if (copied != 0 && copied != target) {
    log_.info("🏁 Order against the copied %s position of %s: the copy closes", side_name(copied),
              short_symbol(position.symbol));
    out.push_back(close_record(position));
  }
  // A flat target clears the settled side, and so does a reversal. Example: settled +1, target -1:
  // settled becomes 0, so the fill's -1 differs from it and reaches decide(). Otherwise the
  // settled side is kept.
  position.settled = target == 0 ? 0 : position.settled == -target ? 0 : position.settled;
  if (target == 0 && copied == 0) position.settled = 0;
  std::erase_if(expectations_, [&](const Expectation& e) {
    return e.account == position.account && e.symbol == position.symbol;
  });
  // The expectation pushed earliest is dropped when kMaxWaiting are already waiting.
  if (expectations_.size() >= kMaxWaiting) expectations_.pop_front();
  Expectation expected{position.account, position.symbol, target, fields, clock_(), false};
  // HTTP orders, released only after a 2xx answer, copy their entry at once and settle at the
  // target, so the fill does not copy it again. WebSocket orders wait for their fill or for the
  // sweep.
  if (copy_entry_now && target != 0) {
    out.push_back(entry_record(position, &fields, target));
    position.settled = target;
    expected.entry_copied = true;
  }
  if (target == 0) expected.entry_copied = true;  // nothing to enter: only the fill to await
  expectations_.push_back(std::move(expected));
}

void TvDecoder::same_direction_change(const Position& position, bool adds, Trades& out) {
  if (!account_copied(position.account)) return;
  const auto now = clock_();
  const auto key = position.account + "|" + position.symbol;
  const auto it = noted_changes_.find(key);
  // At most one note per account and symbol within kAnswerTimeout. The map is emptied entirely
  // once it reaches kMaxWaiting.
  if (it != noted_changes_.end() && now - it->second < kAnswerTimeout) return;
  if (noted_changes_.size() >= kMaxWaiting) noted_changes_.clear();
  noted_changes_[key] = now;
  not_copied(short_symbol(position.symbol), position.account,
             adds ? "adding to the position: terminals size their own lots"
                  : "a partial close: the copy stays open until the position is flat",
             out);
}

void TvDecoder::order_placement(const Json& item, bool is_modify, Trades& out) {
  // An item with no readable trade fields is ignored.
  auto fields = extract_trade_fields(item, "order");
  if (!fields) return;
  if (is_modify) {
    std::lock_guard lock(mutex_);
    // Only the position's own stops: a modify of a resting entry order moves nothing open.
    if (!fields->protective) {
      log_.info("✏️ Order on %s modified: not a protective order of the position",
                fields->symbol);
      return;
    }
    modify(fields->account, fields->symbol, level_value(fields->sl), level_value(fields->tp), out);
    return;
  }
  // An order that does not fill at once is skipped here. If it fills later, order_event sees the
  // fill.
  if (fields->resting) {
    log_.info("⏸️ Resting order for %s not copied until it fills", fields->symbol);
    return;
  }
  if (!side_known(*fields)) return;
  log_.info("📤 Order placed: %s %s", *fields->direction > 0 ? "BUY" : "SELL", fields->symbol);
  std::lock_guard lock(mutex_);
  place(*fields, false, out);
}

void TvDecoder::modify(const std::string& account, const std::string& symbol, const Json& sl,
                       const Json& tp, Trades& out) {
  // No copy held, or the model open on the other side from the copy: only a note. If neither level
  // is present, nothing is sent either.
  const auto* position = model_.find(account, symbol);
  const int copied = book_ ? book_->copied_direction(short_symbol(symbol), account) : 0;
  if (copied == 0 || (position && position->direction != 0 && position->direction != copied)) {
    not_copied(short_symbol(symbol), account, "a modification of a position that is no copy", out);
    return;
  }
  if (!present(&sl) && !present(&tp)) return;
  log_.info("📤 Stops of %s modified", short_symbol(symbol));
  auto record = model::captured_modify(short_symbol(symbol), sl, tp);
  if (!account.empty()) record["account"] = account;
  out.push_back(std::move(record));
}

void TvDecoder::order_event(const Json& item, bool from_execution_message, Trades& out) {
  auto fields = extract_trade_fields(item, from_execution_message ? "execution" : "order");
  if (!fields) return;
  std::lock_guard lock(mutex_);
  // A rejected or cancelled order ends its expectation. If nothing was copied yet, it gives only a
  // note. If an HTTP order's entry already left, decide() compares the position with the target
  // that place() settled, so a position that stayed flat closes the copy.
  if (fields->refused) {
    Position& position = model_.position(fields->account, fields->symbol);
    auto* expected = expectation_of(position);
    if (!expected) return;
    const bool copied = expected->entry_copied && expected->target != 0;
    std::erase_if(expectations_, [&](const Expectation& e) { return &e == expected; });
    if (!copied) {
      not_copied(short_symbol(position.symbol), position.account,
                 "the order was rejected or cancelled", out);
      return;
    }
    decide(position, nullptr, out);  // the copy left already: follow the position
    return;
  }
  // An execution message counts as a fill unless it says it is not one; an order or trade event
  // counts only when it says it is.
  const bool is_fill = from_execution_message ? fields->filled != false : fields->filled == true;
  if (!is_fill || !side_known(*fields)) return;
  PositionModel::Fill fill{
      fields->account, fields->symbol, *fields->direction, fields->quantity, fields->price, "", ""};
  // Keeps the first execution id and the first order id, with their prefixes cut off: "execution:"
  // is 10 characters and "order:" is 6.
  for (const auto& id : fields->ids) {
    if (id.starts_with("execution:") && fill.execution_id.empty())
      fill.execution_id = id.substr(10);
    if (id.starts_with("order:") && fill.order_id.empty()) fill.order_id = id.substr(6);
  }
  Position& position = model_.position(fields->account, fields->symbol);
  const int before = position.direction;
  // A false result means this fill was booked before, for example the same execution told again.
  // Nothing more is done with it.
  if (!model_.book(fill)) {
    log_.debug("🔁 Fill on %s booked before", fields->symbol);
    return;
  }
  log_.info("⚡ Execution: %s %s", *fields->direction > 0 ? "BUY" : "SELL", fields->symbol);
  if (fields->price > 0) prices_.set(fields->symbol, fields->price);
  if (!baseline_) return;  // read against the positions open at the attach
  // Used only when no placement is awaited. Example: long, and a buy fill keeps it long: an
  // addition, noted. A smaller sell leaves it long: a partial close, also noted.
  if (before != 0 && position.direction == before && !expectation_of(position)) {
    same_direction_change(position, *fields->direction == before, out);
    return;
  }
  // Otherwise the fill is evidence: it settles an awaited placement or is decided on.
  evidence(position, &*fields, out);
}

void TvDecoder::snapshot(const Json& item, bool complete_list, std::set<Position*>* listed,
                         Trades& out) {
  auto fields = extract_trade_fields(item, "position");
  if (!fields) return;
  if (fields->price > 0) prices_.set(fields->symbol, fields->price);
  // The side the snapshot gives, or flat when it gives none; the quantity is stored as given.
  const int direction = fields->quantity == 0 && !fields->direction ? 0
                        : fields->direction                         ? *fields->direction
                                                                    : 0;
  std::lock_guard lock(mutex_);
  Position& position = model_.position(fields->account, fields->symbol);
  model_.set(position, direction, fields->quantity);
  for (const auto& id : fields->ids) {
    if (!id.starts_with("position:")) continue;
    // A REST broker closes a position by its id alone (DELETE .../positions/<id>).
    if (position_ids_.size() >= PositionModel::kMaxPositions) position_ids_.clear();
    position_ids_[id.substr(9)] = position.symbol;
  }
  // Only open positions count as listed for the complete-list pass in dispatch_message.
  if (complete_list && direction != 0) listed->insert(&position);
  // Before the baseline, snapshots only fill the model, and take_baseline() settles them later.
  if (baseline_) evidence(position, &*fields, out);
}

// Makes what is open now the starting point. Each position is settled at its direction, a copy on
// another side is closed, and an open position without a matching copy gets only a note. With a
// complete list, copies the book holds for an account and symbol the model never saw are closed
// too.
void TvDecoder::take_baseline(bool complete, Trades& out) {
  baseline_ = true;
  for (auto* position : model_.all()) {
    const int copied = copied_direction(*position);
    const auto symbol = short_symbol(position->symbol);
    position->settled = position->direction;
    if (copied != 0 && copied != position->direction) {
      log_.info("🏁 %s is %s at the attach: the copy closes", symbol,
                side_name(position->direction));
      out.push_back(close_record(*position));
    }
    if (position->direction != 0 && copied != position->direction) {
      not_copied(symbol, position->account, "open before Korvane attached and not its copy", out);
    }
  }
  if (!complete || !book_) return;
  // The capture's copies of positions the complete list no longer shows.
  for (const auto& copy : book_->capture_copies()) {
    const auto* position = model_.find(copy.account, copy.symbol);
    if (position) continue;
    // A flat position is created so that close_record() has the account and the symbol.
    Position& flat = model_.position(copy.account, copy.symbol);
    log_.info("🏁 %s is flat at the attach: the copy closes", copy.symbol);
    out.push_back(close_record(flat));
  }
}

void TvDecoder::position_close(const Json& item, bool reverse, Trades& out) {
  if (!item.is_object()) return;
  const auto symbol = close_symbol(item);
  if (symbol.empty()) return;
  const auto fields = extract_trade_fields(item, "position");
  // The account is empty when the item gives no trade fields; an empty account keys a position
  // like any other.
  const std::string account = fields ? fields->account : "";
  log_.info("📤 %s: %s", reverse ? "Reverse" : "Close", symbol);
  std::lock_guard lock(mutex_);
  Position& position = model_.position(account, symbol);
  const int copied = copied_direction(position);
  // The model's side when the position is open, otherwise the held copy's side; unknown means
  // there is nothing to close.
  const int before = position.direction != 0 ? position.direction : copied;
  if (before == 0) {
    not_copied(short_symbol(symbol), account, "a close of a position whose side is not known", out);
    return;
  }
  // What the fill will show: the open size traded on the other side (twice, for a reversal,
  // which the fill's direction tells apart).
  TradeFields order;
  order.symbol = position.symbol;
  order.account = position.account;
  order.direction = -before;
  order.side = before > 0 ? "sell" : "buy";
  order.quantity = position.quantity;
  // The close leaves at once when a copy is held, following the same rule as place(): an exit
  // leaves at once.
  if (copied != 0) {
    out.push_back(close_record(position));
  } else {
    not_copied(short_symbol(symbol), account, "closed, but no copy of it is held", out);
  }
  // Settled at flat, so a reversal's fill to the other side reaches decide() as a change.
  position.settled = 0;
  std::erase_if(expectations_, [&](const Expectation& e) {
    return e.account == position.account && e.symbol == position.symbol;
  });
  if (expectations_.size() >= kMaxWaiting) expectations_.pop_front();
  // A reversal aims at -before and still has its entry to copy, so the sweep copies the new side
  // after kPlacementWait if no fill shows it. A close aims at 0 and only awaits its fill. Example:
  // long, reversed: target -1, entry not yet copied.
  expectations_.push_back(
      {position.account, position.symbol, reverse ? -before : 0, order, clock_(), !reverse});
}

void TvDecoder::sweep() {
  Trades out;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    // With no snapshot within kBaselineWait of the attach, what the model holds from fills becomes
    // the baseline.
    if (!baseline_ && now - attached_at_ >= kBaselineWait) {
      log_.info("No position snapshot within %d s of the attach: the fills seen are the baseline",
                static_cast<int>(kBaselineWait.count()));
      take_baseline(false, out);
    }
    for (auto it = expectations_.begin(); it != expectations_.end();) {
      auto& e = *it;
      // An overdue entry is copied unless the copy is already on the target side or the account is
      // not copied. The position is settled at the target either way, so a late fill is not copied
      // again.
      if (!e.entry_copied && now - e.since >= kPlacementWait) {
        Position& position = model_.position(e.account, e.symbol);
        const int copied = copied_direction(position);
        if (copied != e.target && account_copied(position.account)) {
          log_.info("⏱️ No word of the %s order's fill within %d s: the entry is copied",
                    short_symbol(e.symbol), static_cast<int>(kPlacementWait.count()));
          out.push_back(entry_record(position, &e.fields, e.target));
        }
        position.settled = e.target;
        e.entry_copied = true;
      }
      // After kFillWait the expectation ends, and later fills are decided plainly.
      if (now - e.since >= kFillWait) {
        it = expectations_.erase(it);
      } else {
        ++it;
      }
    }
    expire_unanswered(out);
  }
  // Forwarded after the lock is released, so callbacks run without mutex_ held.
  forward(out);
}

std::string TvDecoder::position_symbol(const std::string& position_id) {
  // An empty id maps to no symbol. The lock is taken here because callers call this without
  // holding mutex_.
  if (position_id.empty()) return {};
  std::lock_guard lock(mutex_);
  const auto it = position_ids_.find(position_id);
  return it == position_ids_.end() ? std::string() : it->second;
}

void TvDecoder::http_post(const CapturedPost& post) {
  sweep();
  try {
    // The kind comes from the URL and method; a request of no trade kind is ignored.
    const auto kind = http_trade_kind(post.url, post.method);
    if (!kind) return;
    HeldPost held{*kind, "", std::nullopt, Json(), Json(), clock_()};
    std::optional<Json> body;
    // An empty or undecodable body becomes an empty object, so a close can still take its symbol
    // from the URL.
    if (!post.body.empty()) body = decode_http_body(post.body);
    if (!body) body = Json::object();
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
        // Falls back to the position id in the URL, mapped by an earlier snapshot. An unknown id
        // leaves the symbol empty, and the post is dropped below.
        if (held.symbol.empty()) held.symbol = position_symbol(position_id_in_url(post.url));
        break;
      case HttpTradeKind::modify: {
        const Json symbol = member_or_null(*body, "symbol");
        // Throws rather than ignoring the symbol; the catch below logs it and holds nothing.
        if (!symbol.is_null() && !symbol.is_string())
          throw std::runtime_error("symbol is not a text");
        held.symbol = symbol.is_string() ? symbol.get<std::string>() : "";
        held.sl = member_or_null(*body, "sl");
        held.tp = member_or_null(*body, "tp");
        if (!present(&held.sl) && !present(&held.tp)) return;
        break;
      }
      case HttpTradeKind::cancel:
        // A resting order cancelled: nothing was copied of it.
        log_.debug("HTTP cancel of an order: nothing to copy");
        return;
    }
    if (held.symbol.empty()) return;
    log_.debug("⏳ HTTP %s for %s held until TradingView answers", kind_name(held.kind),
               held.symbol);
    // Locked only here, after position_symbol(), which takes the same non-recursive mutex itself.
    std::lock_guard lock(mutex_);
    // One entry is dropped to make room when kMaxWaiting are held. A post with the same request id
    // replaces the one held.
    if (held_posts_.size() >= kMaxWaiting) held_posts_.erase(held_posts_.begin());
    held_posts_.insert_or_assign(post.request_id, std::move(held));
  } catch (const std::exception& e) {
    log_.warning("Safe parser swallowed HTTP decoding error: %s", e.what());
  }
}

std::optional<TvDecoder::HeldPost> TvDecoder::take_held_post_locked(std::string_view request_id) {
  // The caller holds mutex_. The entry is removed, so each answer releases a post at most once.
  const auto it = held_posts_.find(request_id);
  if (it == held_posts_.end()) return std::nullopt;
  HeldPost held = std::move(it->second);
  held_posts_.erase(it);
  return held;
}

void TvDecoder::http_response(std::string_view request_id, int status) {
  sweep();
  Trades out;
  {
    std::lock_guard lock(mutex_);
    const auto taken = take_held_post_locked(request_id);
    if (!taken) return;
    const HeldPost& held = *taken;
    // Only a 2xx answer releases the request. Any other status, for example 403, gives a note that
    // names the status and the kind.
    if (status < 200 || status > 299) {
      not_copied(short_symbol(held.symbol), "",
                 py_format("TradingView answered HTTP %d to the %s", status, kind_name(held.kind)),
                 out);
    } else {
      released_post(held, out);
    }
  }
  forward(out);
}

void TvDecoder::http_failed(std::string_view request_id, std::string_view error_text) {
  Trades out;
  {
    std::lock_guard lock(mutex_);
    const auto taken = take_held_post_locked(request_id);
    if (!taken) return;
    const HeldPost& held = *taken;
    // A request that failed to load gives a note with at most 100 characters of the error text.
    not_copied(short_symbol(held.symbol), "",
               py_format("the %s did not reach TradingView (%s)", kind_name(held.kind),
                         first_chars(error_text, 100)),
               out);
  }
  forward(out);
}

void TvDecoder::expire_unanswered(Trades& out) {
  // The caller holds mutex_. Posts held for kAnswerTimeout or longer are dropped with a note.
  const auto now = clock_();
  for (auto it = held_posts_.begin(); it != held_posts_.end();) {
    if (now - it->second.since < kAnswerTimeout) {
      ++it;
      continue;
    }
    not_copied(
        short_symbol(it->second.symbol), "",
        py_format("no answer from TradingView within 30 s to the %s", kind_name(it->second.kind)),
        out);
    it = held_posts_.erase(it);
  }
}

void TvDecoder::released_post(const HeldPost& held, Trades& out) {
  switch (held.kind) {
    case HttpTradeKind::order:
      log_.info("🌐 HTTP Order: %s %s", *held.fields->direction > 0 ? "BUY" : "SELL",
                short_symbol(held.symbol));
      // Placed with its entry copied at once, because the answer already shows the site accepted
      // the order.
      place(*held.fields, true, out);
      return;
    case HttpTradeKind::close: {
      const auto now = clock_();
      const auto last = last_http_close_.find(held.symbol);
      // A repeated close of the same symbol within kCloseDebounce is ignored. The map is emptied
      // entirely when it reaches kMaxWaiting.
      if (last != last_http_close_.end() && now - last->second < kCloseDebounce) {
        log_.debug("🔇 Duplicate CLOSE for %s (debounced)", held.symbol);
        return;
      }
      if (last_http_close_.size() >= kMaxWaiting) last_http_close_.clear();
      last_http_close_[held.symbol] = now;
      log_.info("🌐 HTTP Close: %s", short_symbol(held.symbol));
      // position_close() locks mutex_ itself, while http_response's lock_guard holds it. The mutex
      // is therefore released around the call and taken again on both paths, so the guard still
      // unlocks a locked mutex.
      mutex_.unlock();
      try {
        position_close(Json{{"symbol", held.symbol}}, false, out);
      } catch (...) {
        mutex_.lock();
        throw;
      }
      mutex_.lock();
      return;
    }
    case HttpTradeKind::modify:
      log_.info("🌐 HTTP Modify: %s", short_symbol(held.symbol));
      // An HTTP modify carries no account, so the book and the model are looked up under an empty
      // one.
      modify("", held.symbol, held.sl, held.tp, out);
      return;
    case HttpTradeKind::cancel:
      return;
  }
}

void TvDecoder::forward(const Trades& trades) {
  for (const auto& trade : trades) {
    // Notes go to the note callback, or are dropped when none is set.
    if (const auto note = trade.find("note"); note != trade.end()) {
      if (note_callback_) note_callback_(*note);
      continue;
    }
    log_.info("📡 Trade detected: %s %s lot=%s sl=%s tp=%s", trade["action"], trade["symbol"],
              member_or_null(trade, "lot"), member_or_null(trade, "sl"),
              member_or_null(trade, "tp"));
    if (!callback_) {
      log_.warning("No trade callback registered — trade not forwarded");
      continue;
    }
    // A throwing callback is logged, and the remaining records are still forwarded.
    try {
      callback_(trade);
    } catch (const std::exception& e) {
      log_.error("Failed to forward trade: %s", e.what());
    }
  }
}

}  // namespace korvane::tradingview
