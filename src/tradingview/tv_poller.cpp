/*
 * Runs a background loop that polls a REST service for the positions of one paper-trading account
 * and turns their changes into order requests. On each pass, run_pass reads the config.
 * guarded_part then finds the account once, and poll_once fetches the positions, compares them
 * with the per-account memory and sends opens and closes through the fan-out and the copies
 * ledger. run_pass catches failures and turns them into longer pauses or a five-minute standby.
 * Other threads read status_ and prices_ under mutex_. The error counter and flags belong to the
 * poll thread, except session_changed_, which reset_state sets from outside.
 */
#include "tradingview/tv_poller.hpp"

#include <algorithm>
#include <cmath>

#include "core/signal_input.hpp"
#include "core/trading_pause.hpp"
#include "model/app_settings.hpp"
#include "platform/https_client.hpp"

namespace korvane::tradingview {
namespace {

using std::chrono::milliseconds;

milliseconds seconds_of(double seconds) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(seconds));
}

// At most `limit` bytes of `text`, never ending inside a UTF-8 sequence.
std::string cut_utf8(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Steps back over continuation bytes (10xxxxxx) so the cut never splits a sequence: for "aé" (61
  // C3 A9) with a limit of 2, text[2] is a continuation byte, end drops to 1 and "a" is returned.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// An account id as one path segment: anything but unreserved characters is percent-encoded.
std::string path_segment(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Letters, digits and -_.~ stay as they are. Every other byte, including each byte of a UTF-8
    // sequence, becomes %XX in upper-case hex, so "a b/c" gives "a%20b%2Fc" and a slash in the id
    // cannot add a path level.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A missing member or a non-string one reads as an empty string, so a numeric session id counts as
// no session in run_pass.
std::string text_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

TvPoller::TvPoller(ConfigStore& config, PaperTradingRest& rest, FanOut& fan_out,
                   PositionCopies& copies, PaperPositionMemory& memory)
    : config_(config), rest_(rest), fan_out_(fan_out), copies_(copies), memory_(memory) {}

// Stops the thread first, because its body captures this and uses the members.
TvPoller::~TvPoller() {
  task_.stop();
}

bool TvPoller::start(const std::string& api_base) {
  // A second start while the thread runs answers false and changes nothing.
  if (task_.running()) return false;
  if (!platform::is_secure_or_loopback_url(api_base)) {
    log_.error(
        "Paper Trading poller not started: %s is neither an https address nor a loopback "
        "address, and the session cookie travels only over https.",
        printable(api_base));
    set_status(false, "Endereço da API recusado: use https.", std::nullopt);
    return false;
  }
  // Each turn runs one pass and then waits for the pause it answered. The loop ends when a stop is
  // requested or wait_for answers false.
  const bool started = task_.start("tv-poller", [this](platform::BackgroundTask& task) {
    while (!task.stop_requested()) {
      // Kept when run_pass throws, so a failing pass is retried after 10 seconds rather than at
      // once.
      milliseconds pause{10'000};
      try {
        pause = run_pass();
      } catch (const std::exception& e) {
        log_.error("TV poller error: %s", e.what());
      }
      if (!task.wait_for(pause)) return;
    }
  });
  if (started) log_.info("TradingView Paper Trading poller started.");
  return started;
}

void TvPoller::stop() {
  task_.stop();
}

PollerStatus TvPoller::get_status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void TvPoller::reset_state() {
  {
    std::lock_guard lock(mutex_);
    status_.account_id.clear();
  }
  // Clearing the account makes guarded_part search for it again. The flag lets the next run_pass
  // also drop standby and the error counts, which belong to the poll thread and are therefore not
  // touched here.
  session_changed_ = true;
  log_.info("TV poller state reset.");
  task_.wake();
}

// The match is exact on the symbol text that poll_once stored. Prices of 0 or less are never
// stored, so 0.0 means none.
double TvPoller::get_last_price(const std::string& symbol) const {
  std::lock_guard lock(mutex_);
  const auto it = prices_.find(symbol);
  return it == prices_.end() ? 0.0 : it->second;
}

void TvPoller::set_status(bool connected, const std::string& error,
                          std::optional<std::string> account) {
  std::lock_guard lock(mutex_);
  status_.connected = connected;
  status_.error = error;
  // std::nullopt keeps the account as it is, while "" clears it, so guarded_part looks the account
  // up again on the next pass.
  if (account) status_.account_id = std::move(*account);
}

double TvPoller::read_interval(const Json& cfg) {
  const NumberSetting setting = AppSettings::from_config(cfg).poll_interval;
  if (setting.holds_number) {
    interval_warned_ = false;
  } else if (!interval_warned_) {
    interval_warned_ = true;
    log_.warning("poll_interval is not a number: polling every 1.0 second until it is.");
  }
  // A non-numeric setting polls every 1.0 s, and any value is raised to at least 0.5 s, so 0.2
  // gives 0.5. The warning is logged once and is armed again only after a numeric value has been
  // read.
  return std::max(0.5, setting.holds_number ? setting.value : 1.0);
}

milliseconds TvPoller::run_pass() {
  const Json cfg = config_.load_config();
  const std::string session_id = text_member(cfg, "tv_session_id");
  const double interval = read_interval(cfg);

  // exchange reads and clears the flag in one step, so a reset_state that arrives during this pass
  // is seen by the next one rather than lost.
  if (session_changed_.exchange(false)) {
    // A new session is tried at once, whatever the last one left.
    standby_ = false;
    consecutive_errors_ = 0;
    empty_seen_ = false;
  }
  // Without a session nothing is fetched: the status shows the waiting text, the account is
  // cleared, and the next look comes in 10 seconds.
  if (session_id.empty()) {
    set_status(false, kStatusWaiting, "");
    return seconds_of(10);
  }
  // Standby lasts a single pass. It shows the standby text, clears the account and the error
  // streak, and waits 300 seconds; the following pass tries the service again from zero errors.
  if (standby_) {
    set_status(false, kStatusStandby, "");
    standby_ = false;
    consecutive_errors_ = 0;
    return seconds_of(300);
  }
  // n counts failures across passes. guarded_part uses the same counter for accounts not found, so
  // both kinds feed one backoff.
  int& n = consecutive_errors_;
  try {
    return guarded_part(session_id, interval);
  } catch (const HttpFailure& failure) {
    ++n;
    // An expired session does not enter standby; it keeps retrying with the growing pause computed
    // below.
    if (failure.status == 401 || failure.status == 403) {
      set_status(false, kStatusExpired, "");
      log_.warning("⚠ TV session expired (HTTP %d).", failure.status);
    } else if (failure.status == 404) {
      if (n == 1) log_.warning("⚠ TV REST API retornou 404. API não disponível neste endpoint.");
      standby_ = true;
      return milliseconds{0};
    } else {
      set_status(false, "HTTP " + std::to_string(failure.status), std::nullopt);
      if (n <= 2) log_.error("TV API error: HTTP %d", failure.status);
    }
  } catch (const std::exception& e) {
    ++n;
    set_status(false, cut_utf8(e.what(), 100), std::nullopt);
    if (n <= 2) log_.error("TV poller error: %s", e.what());
    // Five failures in a row of any other kind switch to standby; only the first two of a streak
    // are logged.
    if (n >= 5) {
      standby_ = true;
      return milliseconds{0};
    }
  }
  // The pause doubles per failure for up to five doublings and is capped at 60 s. With an interval
  // of 1.0, n = 1 waits 2 s, n = 3 waits 8 s and n = 5 waits 32 s; with 2.5, n = 5 gives 80 s,
  // which is cut to 60 s.
  return std::min(seconds_of(interval * std::pow(2.0, std::min(n, 5))), milliseconds{60'000});
}

milliseconds TvPoller::guarded_part(const std::string& session_id, double interval) {
  int& n = consecutive_errors_;
  // The account comes from the shared status, so reset_state, or an empty account set by run_pass,
  // forces this lookup.
  std::string account = get_status().account_id;
  if (account.empty()) {
    const RestAnswer answer = rest_.get("accounts", session_id);
    // An HTTP error goes to run_pass's handlers. A failed call, or an ok answer with an empty
    // list, is treated as no account found.
    if (answer.kind == RestAnswer::Kind::http_error) throw HttpFailure{answer.status};
    std::vector<Json> accounts;
    if (answer.kind == RestAnswer::Kind::ok) {
      log_.debug("Accounts raw response: %s", cut_utf8(json_text::line(answer.value), 500));
      accounts = accounts_list(answer.value);
    }
    if (accounts.empty()) {
      ++n;
      if (n == 1) {
        log_.warning("⚠ TV Paper Trading: conta não encontrada. Tentando novamente...");
        set_status(false, kStatusConnecting, "");
      }
      // Because n is shared with run_pass, two earlier HTTP failures make the first miss the
      // third, which goes straight to standby.
      if (n >= 3) {
        log_.info(
            "TV Paper Trading API não respondeu após %d tentativas. Entrando em modo standby.", n);
        standby_ = true;
        return milliseconds{0};
      }
      // The pause is 5 · 2^(n−1) seconds: 5 s when n is 1 and 10 s when n is 2, since n reaching 3
      // enters standby above.
      return std::min(seconds_of(5.0 * std::pow(2.0, n - 1)), milliseconds{60'000});
    }
    const Json& first = accounts.front();
    const auto id = first.is_object() ? first.find("id") : first.end();
    // Only the first account is used. A string id is taken as it is; any other non-null value goes
    // through py_str. A missing, null or non-object entry gives an empty id, which leaves the
    // status without an account, so the next pass searches again.
    account = first.is_object() && id != first.end() && !id->is_null()
                  ? (id->is_string() ? id->get<std::string>() : py_str(FormatArg(*id)))
                  : std::string();
    {
      std::lock_guard lock(mutex_);
      status_.account_id = account;
    }
    log_.info("📺 TradingView Paper Trading account found: %s", printable(account));
    // Finding the account ends the error streak and any standby.
    n = 0;
    standby_ = false;
  }
  // The status becomes connected and the streak is cleared only after poll_once returns; anything
  // it throws lands in run_pass's handlers.
  poll_once(session_id, account);
  set_status(true, "", std::nullopt);
  n = 0;
  // The normal pause is the interval, capped at 60 s.
  return std::min(seconds_of(interval), milliseconds{60'000});
}

// Fetches the account's positions, folds them into the remembered set through compare, and stores
// the result. A fetch or format failure throws before the memory is read.
void TvPoller::poll_once(const std::string& session_id, const std::string& account) {
  // An order must never leave on default settings read in place of an unusable file.
  if (!config_.usable()) throw ConfigUnusable("Config/config.json cannot be used");
  const RestAnswer answer =
      rest_.get("accounts/" + path_segment(account) + "/positions", session_id);
  // A failed fetch is a failure, never "no positions": nothing is closed or reopened.
  if (answer.kind == RestAnswer::Kind::http_error) throw HttpFailure{answer.status};
  if (answer.kind == RestAnswer::Kind::failed)
    throw std::runtime_error("positions: " + answer.failure);
  // Anything but an array is an error, so an answer of another shape never reads as all positions
  // closed.
  const Json list = positions_value(answer.value);
  if (!list.is_array()) throw std::runtime_error("positions: the answer is not a list");

  std::vector<std::pair<std::string, ReadEntry>> current;
  for (const auto& entry : list) {
    ReadEntry read = read_position(entry);
    // An entry is keyed by its readable position's key or, when it is unreadable, by the key it
    // still carries; an entry with no key at all is dropped.
    std::string key = read.position ? read.position->key : read.bad ? read.bad->key : "";
    if (key.empty()) continue;
    // Prices are kept only for readable positions with a symbol and a positive price. They are
    // stored before compare, so they stay even when the pass fails later.
    if (read.position && !read.position->symbol.empty() && read.position->price > 0) {
      std::lock_guard lock(mutex_);
      prices_[read.position->symbol] = read.position->price;
    }
    // A key seen twice keeps its first place in the list but takes the later entry's contents.
    const auto same =
        std::find_if(current.begin(), current.end(), [&](const auto& c) { return c.first == key; });
    if (same != current.end()) {
      same->second = std::move(read);
    } else {
      current.emplace_back(std::move(key), std::move(read));
    }
  }

  const bool paused = trading_paused(config_.load_config());
  // When nothing is remembered for the account, the pass starts from an empty object and every
  // listed position counts as new.
  Json remembered = memory_.positions_of(account).value_or(Json::object());
  // One empty answer after open positions may be the service's hiccup: it closes them only
  // when the next poll agrees.
  if (current.empty() && !remembered.empty() && !empty_seen_) {
    // Example: with A and B remembered, an empty answer sets the flag and returns without storing
    // anything. If the next answer is empty too, compare closes A and B; if it lists A, the flag
    // clears and only B is closed.
    empty_seen_ = true;
    log_.info(
        "Paper Trading answered no open position: the next poll must agree before any "
        "CLOSE is sent.");
    return;
  }
  empty_seen_ = false;
  try {
    // compare edits remembered as it goes. The catch stores that partial state under the account
    // before the error goes on to run_pass.
    compare(current, remembered, paused, account);
  } catch (...) {
    memory_.store(account, remembered);
    throw;
  }
  // The remembered positions follow the list's order.
  Json next = Json::object();
  for (const auto& [key, read] : current) {
    // compare has already erased both the retried keys and the keys the list no longer holds, so
    // next holds exactly the listed keys it kept, in list order.
    if (remembered.contains(key)) next[key] = remembered[key];
  }
  memory_.store(account, next);
}

void TvPoller::compare(const std::vector<std::pair<std::string, ReadEntry>>& current,
                       Json& remembered, bool paused, const std::string& account) {
  // The list is walked first, then whatever it no longer holds is closed. A position that changed
  // side is closed and then opened again under the same key.
  for (const auto& [key, read] : current) {
    const bool known = remembered.contains(key);
    if (read.bad) {
      // A known position whose entry turned unreadable is kept as it was: it is not closed.
      if (known) continue;
      log_.warning("Paper Trading position %s skipped: %s.", printable(key), read.bad->why);
      // A new unreadable entry is remembered with no symbol and as not copied, so its warning is
      // logged once and its disappearance never sends a CLOSE.
      remembered[key] = PaperPositionMemory::record({"", "", false});
      continue;
    }
    const PaperPosition& position = *read.position;
    if (known) {
      const RememberedPosition before = PaperPositionMemory::from_record(remembered[key]);
      if (before.side == position.side) continue;  // still open; changes of stops are not copied
      log_.info("🔄 Paper Trading position %s changed side: %s → %s", printable(key),
                printable(before.side), printable(position.side));
      // The record is replaced before the close and marked not copied, so a throw from
      // close_position cannot lead a later poll to close the old copy again; open_position below
      // overwrites it.
      remembered[key] = PaperPositionMemory::record({position.symbol, position.side, false});
      close_position(before, account);
    }
    // Reached for new keys and for keys that changed side. An empty action means the side is not
    // one side_action knows.
    const auto action = side_action(position.side);
    if (!action) {
      log_.warning("Unknown side '%s' for position %s, skipping.", printable(position.side),
                   printable(key));
      // The entry is remembered with its side so the warning does not repeat on every poll, and as
      // not copied so its disappearance sends nothing.
      remembered[key] = PaperPositionMemory::record({position.symbol, position.side, false});
      continue;
    }
    if (position.symbol.empty()) {
      log_.warning("Paper Trading position %s skipped: it has no symbol.", printable(key));
      remembered[key] = PaperPositionMemory::record({"", position.side, false});
      continue;
    }
    open_position(position, *action, remembered, paused, account);
  }

  std::vector<std::string> gone;
  // Keys to close are collected first because erasing from remembered while iterating over items()
  // would break the iteration.
  for (const auto& entry : remembered.items()) {
    const std::string& key = entry.key();
    const bool present =
        std::any_of(current.begin(), current.end(), [&](const auto& c) { return c.first == key; });
    if (!present) gone.push_back(key);
  }
  for (const auto& key : gone) {
    const RememberedPosition before = PaperPositionMemory::from_record(remembered[key]);
    // The key is erased before the CLOSE goes out, so a throw from close_position stores memory
    // without it and the position is not closed twice.
    remembered.erase(key);
    close_position(before, account);
  }
}

void TvPoller::open_position(const PaperPosition& position, const std::string& action,
                             Json& remembered, bool paused, const std::string& account) {
  log_.info("🆕 New Paper Trading position detected: %s %s (qty=%.4f)", action, position.symbol,
            position.quantity);
  // While paused, a new position is remembered as not copied. Later polls see it as known with the
  // same side and skip it, so it is not copied after the pause ends, and its close sends nothing.
  if (paused) {
    log_.info("⏸ Paper Trading position %s %s not copied: trading is paused.", action,
              position.symbol);
    remembered[position.key] = PaperPositionMemory::record({position.symbol, position.side, false});
    return;
  }
  OrderRequest request;
  request.source = OrderSource::paper;
  request.action = action;
  request.tv_symbol = position.symbol;
  request.sl = position.stop;
  request.tp = position.target;
  request.price = position.avg_price;
  // record_signal is called before copy_entry, whatever the copy's outcome.
  fan_out_.record_signal(request);
  // The outcome decides the record: copied marks it so that a later close is sent, and not_copied
  // remembers it so that it is neither retried nor closed.
  switch (copies_.copy_entry(request, account)) {
    case EntryCopy::copied:
      remembered[position.key] =
          PaperPositionMemory::record({position.symbol, position.side, true});
      return;
    case EntryCopy::retry:
      // Not remembered: the next poll sees it as new and tries again (for a while).
      remembered.erase(position.key);
      return;
    case EntryCopy::not_copied:
      remembered[position.key] =
          PaperPositionMemory::record({position.symbol, position.side, false});
      return;
  }
}

void TvPoller::close_position(const RememberedPosition& position, const std::string& account) {
  // Only a copied position with a symbol sends a CLOSE; the placeholders for skipped, paused or
  // unknown-side entries stop here.
  if (!position.copied || position.symbol.empty()) return;
  log_.info("🔴 Paper Trading position closed: %s", position.symbol);
  OrderRequest close;
  close.source = OrderSource::paper;
  close.action = "CLOSE";
  close.tv_symbol = position.symbol;
  fan_out_.record_signal(close);
  if (!copies_.copy_exit(close, account)) {
    log_.info("⏭ Paper Trading CLOSE %s not sent: no terminal holds a copy of it any more.",
              position.symbol);
  }
}

}  // namespace korvane::tradingview
