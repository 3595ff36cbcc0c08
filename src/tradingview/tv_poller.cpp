#include "tradingview/tv_poller.hpp"

#include <algorithm>
#include <cmath>

#include "core/signal_input.hpp"
#include "core/trading_pause.hpp"
#include "model/dispatch_result.hpp"
#include "platform/https_client.hpp"
#include "sizing/risk_engine.hpp"
#include "sizing/symbol_mapper.hpp"

namespace korvane::tradingview {
namespace {

using std::chrono::milliseconds;

milliseconds seconds_of(double seconds) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(seconds));
}

// At most `limit` bytes of `text`, never ending inside a UTF-8 sequence.
std::string cut_utf8(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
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

std::string text_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

TvPoller::TvPoller(ConfigStore& config, PaperTradingRest& rest, Terminals& terminals,
                   OrderSizing& sizing, TradeRecorder& recorder, const CaptureForwards& capture,
                   PaperPositionMemory& memory, clock::Clock clock)
    : config_(config),
      rest_(rest),
      terminals_(terminals),
      sizing_(sizing),
      recorder_(recorder),
      capture_(capture),
      memory_(memory),
      clock_(std::move(clock)) {}

TvPoller::~TvPoller() {
  task_.stop();
}

bool TvPoller::start(const std::string& api_base) {
  if (task_.running()) return false;
  if (!platform::is_secure_or_loopback_url(api_base)) {
    log_.error(
        "Paper Trading poller not started: %s is neither an https address nor a loopback "
        "address, and the session cookie travels only over https.",
        printable(api_base));
    set_status(false, "Endereço da API recusado: use https.", std::nullopt);
    return false;
  }
  const bool started = task_.start("tv-poller", [this](platform::BackgroundTask& task) {
    while (!task.stop_requested()) {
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
  log_.info("TV poller state reset.");
}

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
  if (account) status_.account_id = std::move(*account);
}

double TvPoller::read_interval(const Json& cfg) {
  double interval = 1.0;
  const auto it = cfg.find("poll_interval");
  if (it != cfg.end() && !it->is_null()) {
    const auto value = it->is_boolean() ? std::nullopt : parse_number(&*it);
    if (value) {
      interval = *value;
      interval_warned_ = false;
    } else if (!interval_warned_) {
      interval_warned_ = true;
      log_.warning("poll_interval is not a number: polling every 1.0 second until it is.");
    }
  }
  return std::max(0.5, interval);
}

milliseconds TvPoller::run_pass() {
  const Json cfg = config_.load_config();
  const std::string session_id = text_member(cfg, "tv_session_id");
  const double interval = read_interval(cfg);

  if (session_id.empty()) {
    set_status(false, kStatusWaiting, "");
    return seconds_of(10);
  }
  if (standby_) {
    set_status(false, kStatusStandby, "");
    standby_ = false;
    consecutive_errors_ = 0;
    return seconds_of(300);
  }
  int& n = consecutive_errors_;
  try {
    return guarded_part(session_id, interval);
  } catch (const HttpFailure& failure) {
    ++n;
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
    if (n >= 5) {
      standby_ = true;
      return milliseconds{0};
    }
  }
  return std::min(seconds_of(interval * std::pow(2.0, std::min(n, 5))), milliseconds{60'000});
}

milliseconds TvPoller::guarded_part(const std::string& session_id, double interval) {
  int& n = consecutive_errors_;
  std::string account = get_status().account_id;
  if (account.empty()) {
    const RestAnswer answer = rest_.get("accounts", session_id);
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
      if (n >= 3) {
        log_.info(
            "TV Paper Trading API não respondeu após %d tentativas. Entrando em modo standby.", n);
        standby_ = true;
        return milliseconds{0};
      }
      return std::min(seconds_of(5.0 * std::pow(2.0, n - 1)), milliseconds{60'000});
    }
    const Json& first = accounts.front();
    const auto id = first.is_object() ? first.find("id") : first.end();
    account = first.is_object() && id != first.end() && !id->is_null()
                  ? (id->is_string() ? id->get<std::string>() : py_str(FormatArg(*id)))
                  : std::string();
    {
      std::lock_guard lock(mutex_);
      status_.account_id = account;
    }
    log_.info("📺 TradingView Paper Trading account found: %s", printable(account));
    n = 0;
    standby_ = false;
  }
  poll_once(session_id, account);
  set_status(true, "", std::nullopt);
  n = 0;
  return std::min(seconds_of(interval), milliseconds{60'000});
}

void TvPoller::poll_once(const std::string& session_id, const std::string& account) {
  // An order must never leave on default settings read in place of an unusable file.
  if (!config_.usable()) throw ConfigUnusable("Config/config.json cannot be used");
  const RestAnswer answer =
      rest_.get("accounts/" + path_segment(account) + "/positions", session_id);
  // A failed fetch is a failure, never "no positions": nothing is closed or reopened.
  if (answer.kind == RestAnswer::Kind::http_error) throw HttpFailure{answer.status};
  if (answer.kind == RestAnswer::Kind::failed)
    throw std::runtime_error("positions: " + answer.failure);
  const Json list = positions_value(answer.value);
  if (!list.is_array()) throw std::runtime_error("positions: the answer is not a list");

  std::vector<std::pair<std::string, ReadEntry>> current;
  for (const auto& entry : list) {
    ReadEntry read = read_position(entry);
    std::string key = read.position ? read.position->key : read.bad ? read.bad->key : "";
    if (key.empty()) continue;
    if (read.position && !read.position->symbol.empty() && read.position->price > 0) {
      std::lock_guard lock(mutex_);
      prices_[read.position->symbol] = read.position->price;
    }
    const auto same =
        std::find_if(current.begin(), current.end(), [&](const auto& c) { return c.first == key; });
    if (same != current.end()) {
      same->second = std::move(read);
    } else {
      current.emplace_back(std::move(key), std::move(read));
    }
  }

  const bool paused = trading_paused(config_.load_config());
  Json remembered = memory_.positions_of(account).value_or(Json::object());
  try {
    compare(current, remembered, paused);
  } catch (...) {
    memory_.store(account, remembered);
    throw;
  }
  // The remembered positions follow the list's order.
  Json next = Json::object();
  for (const auto& [key, read] : current) {
    if (remembered.contains(key)) next[key] = remembered[key];
  }
  memory_.store(account, next);
}

void TvPoller::compare(const std::vector<std::pair<std::string, ReadEntry>>& current,
                       Json& remembered, bool paused) {
  for (const auto& [key, read] : current) {
    const bool known = remembered.contains(key);
    if (read.bad) {
      // A known position whose entry turned unreadable is kept as it was: it is not closed.
      if (known) continue;
      log_.warning("Paper Trading position %s skipped: %s.", printable(key), read.bad->why);
      remembered[key] = PaperPositionMemory::record({"", "", false});
      continue;
    }
    const PaperPosition& position = *read.position;
    if (known) {
      const RememberedPosition before = PaperPositionMemory::from_record(remembered[key]);
      if (before.side == position.side) continue;  // still open; changes of stops are not copied
      log_.info("🔄 Paper Trading position %s changed side: %s → %s", printable(key),
                printable(before.side), printable(position.side));
      remembered[key] = PaperPositionMemory::record({position.symbol, position.side, false});
      if (before.copied) close_position(before);
    }
    const auto action = side_action(position.side);
    if (!action) {
      log_.warning("Unknown side '%s' for position %s, skipping.", printable(position.side),
                   printable(key));
      remembered[key] = PaperPositionMemory::record({position.symbol, position.side, false});
      continue;
    }
    open_position(position, *action, remembered, paused);
  }

  std::vector<std::string> gone;
  for (const auto& entry : remembered.items()) {
    const std::string& key = entry.key();
    const bool present =
        std::any_of(current.begin(), current.end(), [&](const auto& c) { return c.first == key; });
    if (!present) gone.push_back(key);
  }
  for (const auto& key : gone) {
    const RememberedPosition before = PaperPositionMemory::from_record(remembered[key]);
    remembered.erase(key);
    if (before.copied) close_position(before);
  }
}

void TvPoller::open_position(const PaperPosition& position, const std::string& action,
                             Json& remembered, bool paused) {
  log_.info("🆕 New Paper Trading position detected: %s %s (qty=%.4f)", action, position.symbol,
            position.quantity);
  if (paused) {
    log_.info("⏸ Paper Trading position %s %s not copied: trading is paused.", action,
              position.symbol);
    remembered[position.key] = PaperPositionMemory::record({position.symbol, position.side, false});
    return;
  }
  // Marked before it leaves: a failure part-way must not send it a second time.
  remembered[position.key] = PaperPositionMemory::record({position.symbol, position.side, true});
  if (capture_.entry_forwarded_since(position.symbol, action, clock_() - kCaptureWindow)) {
    // The capture's copy is on the terminals: its end is closed like one of ours.
    log_.info(
        "⏭ Paper Trading position %s %s not copied: TradingView Desktop's capture "
        "already forwarded it.",
        action, position.symbol);
    return;
  }
  dispatch(action, position.symbol, position.stop, position.target, stop_distance_of(position));
}

void TvPoller::close_position(const RememberedPosition& position) {
  log_.info("🔴 Paper Trading position closed: %s", position.symbol);
  if (capture_.close_forwarded_since(position.symbol, clock_() - kCaptureWindow)) {
    log_.info(
        "⏭ Paper Trading CLOSE %s not sent: TradingView Desktop's capture already "
        "forwarded it.",
        position.symbol);
    return;
  }
  dispatch("CLOSE", position.symbol, 0, 0, std::nullopt);
}

Json TvPoller::dispatch(const std::string& action, const std::string& tv_symbol, double stop,
                        double target, std::optional<double> sl_distance) {
  const std::string symbol = sizing_.translate(tv_symbol, kDefaultMapFile);
  Json cfg = config_.load_usable_config();
  const std::string today = clock::local_date(clock_());
  const bool exit = action == "CLOSE";
  Json results = Json::array();
  std::vector<SettingsRecord> used;
  for (const auto& terminal : terminals_.mt5_terminals()) {
    const std::string id = text_member(terminal, "id");
    try {
      const Json account_info =
          terminal.contains("account_info") ? terminal["account_info"] : Json();
      // Settings as the webhook chooses them: the account's record when a login is reported.
      const Json* login_value = account_info.is_object() && account_info.contains("account_login")
                                    ? &account_info["account_login"]
                                    : nullptr;
      const std::string login = settings_login(login_value);
      const SettingsRecord where =
          login.empty() ? SettingsRecord::terminal(id) : SettingsRecord::account(login);
      TerminalSettings settings = ConfigStore::settings_of(cfg, where);
      used.push_back(where);
      if (!settings.enabled || text_member(terminal, "status") == "offline") continue;

      Json lot = 0;  // an exit never asks the sizer: no limit may keep a position open
      if (!exit) {
        const auto sized = sizing_.calculate_lot(settings, account_info, sl_distance, today);
        if (!sized) {
          results.push_back(model::dispatch_blocked(id));
          continue;
        }
        lot = *sized;
      }
      const Json signal{{"action", action},
                        {"symbol", symbol},
                        {"lot", lot},
                        {"sl", price_value(stop)},
                        {"tp", price_value(target)}};
      const bool accepted = terminals_.dispatch_mt5(id, signal);
      results.push_back(model::dispatch_result(id, accepted ? "dispatched" : "error", lot));
    } catch (const std::exception& e) {
      log_.error("Dispatch to terminal %s failed: %s", printable(id), e.what());
      results.push_back(model::dispatch_result(id, "error", 0));
    }
  }
  try {
    config_.update([&](Json& doc) {
      for (const auto& where : used) {
        TerminalSettings settings = ConfigStore::settings_of(doc, where);
        risk_engine::reset_daily_loss_if_needed(settings, today);
        ConfigStore::store_settings(doc, where, settings);
      }
    });
  } catch (const std::exception& e) {
    log_.error("The settings could not be saved after the Paper Trading orders left: %s", e.what());
  }
  recorder_.push_event("signal", Json{{"action", action},
                                      {"symbol", symbol},
                                      {"tv_symbol", tv_symbol},
                                      {"source", "paper_trading"},
                                      {"results", results}});
  log_.info("📡 Paper Trading → %s %s (TV: %s) → %d terminal(s)", action, symbol, tv_symbol,
            static_cast<int>(results.size()));
  return results;
}

}  // namespace korvane::tradingview
