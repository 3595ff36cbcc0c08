/*
 * Periodically takes each registered MT5 terminal's execution result and books its profit into the
 * settings the lot sizer reads, then reports each taken result. pass() collects Taken records
 * inside one config_.update call, so taking and booking happen in the same update. Logging to the
 * trade log and pushing to the live stream happen only after that update has returned. start()
 * runs pass every 2 seconds on a background task, and stop() ends it.
 */
#include "core/result_collector.hpp"

#include <chrono>
#include <vector>

#include "core/signal_input.hpp"
#include "model/daily_loss.hpp"
#include "util/json_value.hpp"

namespace korvane {
namespace {

// Absent and null both give the fallback: {"lot": null} and {} both report lot 0.
Json member_or(const Json& object, const char* name, const Json& fallback) {
  const auto it = object.find(name);
  return it == object.end() || it->is_null() ? fallback : *it;
}

// Text is returned as is. Any other value is turned to text by py_str, and an absent or null
// member gives "".
std::string text_of(const Json& object, const char* name) {
  const Json value = member_or(object, name, "");
  return value.is_string() ? value.get<std::string>() : py_str(FormatArg(value));
}

}  // namespace

ResultCollector::ResultCollector(ConfigStore& config, const Connector& mt5,
                                 ExecutionResults& results, TradeRecorder& recorder,
                                 clock::Clock clock)
    : config_(config),
      mt5_(mt5),
      results_(results),
      recorder_(recorder),
      clock_(std::move(clock)) {}

// The trade log names the result's own account_login, else the terminal's. The booking record
// follows the same order, but settings_login treats a numeric 0 as none, so it falls back to the
// terminal's login.
ResultCollector::Taken ResultCollector::taken_result(const std::string& terminal_id,
                                                     const Json& account_info, Json result) const {
  Taken t{terminal_id, account_info, std::move(result), {}, {}, 0};
  const Json& r = t.result;
  const Json* own_login = r.contains("account_login") ? &r["account_login"] : nullptr;
  const Json* terminal_login = account_info.is_object() && account_info.contains("account_login")
                                   ? &account_info["account_login"]
                                   : nullptr;
  t.login = login_text(own_login);
  if (t.login.empty()) t.login = login_text(terminal_login);
  // Booked where the fan-out sizes: the account's record, else the terminal's own.
  t.settings_login = settings_login(own_login);
  if (t.settings_login.empty()) t.settings_login = settings_login(terminal_login);
  const Json* profit = r.contains("profit") ? &r["profit"] : nullptr;
  const auto parsed = parse_number(profit);
  // Warns only when a profit is present, not null and not convertible. A string "12.5" books 12.5,
  // "abc" warns and books 0, and a missing profit books 0 silently.
  if (profit && !profit->is_null() && !parsed) {
    log_.warning("Result of %s has a profit that is not a number; booked as 0.", terminal_id);
  }
  t.profit = parsed.value_or(0.0);
  return t;
}

void ResultCollector::pass() {
  std::vector<Taken> taken;
  // The date is read once per pass, so every result of one pass is booked on the same day.
  const std::string today = clock::local_date(clock_());
  try {
    // Results are taken inside the update that books them: while the settings cannot be used
    // nothing is taken, and the results wait in their files to be booked later.
    config_.update([&](Json& doc) {
      try {
        for (const auto& terminal : mt5_.terminals()) {
          // A record without an id is looked up with "".
          const std::string id = terminal.value("id", Json("")).get<std::string>();
          auto result = results_.check_execution_result(id);
          if (result) {
            // A terminal with no result adds nothing to `taken` and is neither booked nor
            // reported.
            taken.push_back(taken_result(id, terminal.value("account_info", Json()), *result));
          }
        }
      } catch (const std::exception& e) {
        // What was taken is booked even when the pass failed part way.
        log_.error("Result checker error: %s", e.what());
      }
      // Each result reads its record, applies the profit for today and stores it back into doc.
      // Two results on the same record therefore accumulate, because the second read sees the
      // first store.
      for (const auto& t : taken) {
        const SettingsRecord where = t.settings_login.empty()
                                         ? SettingsRecord::terminal(t.terminal_id)
                                         : SettingsRecord::account(t.settings_login);
        TerminalSettings settings = ConfigStore::settings_of(doc, where);
        record_trade_result(settings, t.profit, today);
        ConfigStore::store_settings(doc, where, settings);
      }
    });
  } catch (const ConfigUnusable&) {
    // Returns without logging or pushing anything in `taken`.
    return;  // the store has said why, once
  } catch (const std::exception& e) {
    log_.error("Result checker error: %s", e.what());
  }

  // Reached after success or after any other exception, so whatever was taken is still logged and
  // pushed.
  for (const auto& t : taken) {
    const Json& r = t.result;
    recorder_.log_event("EXECUTION", TradeEventFields()
                                         .set_source("mt5_ea")
                                         .set_action(text_of(r, "action"))
                                         .set_symbol(text_of(r, "symbol"))
                                         .set_lot(member_or(r, "lot", 0))
                                         .set_ticket(member_or(r, "ticket", 0))
                                         .set_profit(member_or(r, "profit", 0))
                                         .set_success(truthy(member_or(r, "success", false)))
                                         .set_account(t.login)
                                         .set_error(text_of(r, "message")));
    // Starts from the terminal id. The result's own members then overwrite it, including a
    // "terminal" member if the result has one, and ts is always set last.
    Json event = Json{{"terminal", t.terminal_id}};
    for (const auto& [key, value] : r.items()) event[key] = value;
    event["ts"] = clock::iso_now();
    recorder_.push_event("execution", event);
  }
}

void ResultCollector::start() {
  // The second callback logs errors the task reports with the same message pass uses.
  task_.start_periodic(
      "result-checker", std::chrono::seconds(2), [this] { pass(); },
      [this](const std::string& what) { log_.error("Result checker error: %s", what); });
}

void ResultCollector::stop() {
  task_.stop();
}

}  // namespace korvane
