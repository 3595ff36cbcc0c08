#include "core/result_collector.hpp"

#include <chrono>
#include <vector>

#include "core/signal_input.hpp"
#include "sizing/risk_engine.hpp"
#include "util/json_value.hpp"

namespace korvane {
namespace {

struct Taken {
  std::string terminal_id;
  Json account_info;
  Json result;
  std::string login;
  double profit = 0;
};

Json member_or(const Json& object, const char* name, Json fallback) {
  const auto it = object.find(name);
  return it == object.end() || it->is_null() ? fallback : *it;
}

std::string text_of(const Json& object, const char* name) {
  const Json value = member_or(object, name, "");
  return value.is_string() ? value.get<std::string>() : py_str(FormatArg(value));
}

}  // namespace

ResultCollector::ResultCollector(ConfigStore& config, Terminals& terminals,
                                 ExecutionResults& results, TradeRecorder& recorder,
                                 clock::Clock clock)
    : config_(config),
      terminals_(terminals),
      results_(results),
      recorder_(recorder),
      clock_(std::move(clock)) {}

void ResultCollector::pass() {
  // While the settings cannot be used the results stay in their files, to be booked later.
  if (!config_.usable()) return;

  std::vector<Taken> taken;
  try {
    for (const auto& terminal : terminals_.mt5_terminals()) {
      const std::string id = terminal.value("id", Json("")).get<std::string>();
      auto result = results_.check_execution_result(id);
      if (!result) continue;
      Taken t{id, terminal.value("account_info", Json()), *result, {}, 0};
      const Json* own_login =
          result->contains("account_login") ? &(*result)["account_login"] : nullptr;
      t.login = login_text(own_login);
      if (t.login.empty() && t.account_info.is_object() &&
          t.account_info.contains("account_login")) {
        t.login = login_text(&t.account_info["account_login"]);
      }
      const Json* profit = result->contains("profit") ? &(*result)["profit"] : nullptr;
      const auto parsed = parse_number(profit);
      if (profit && !profit->is_null() && !parsed) {
        log_.warning("Result of %s has a profit that is not a number; booked as 0.", id);
      }
      t.profit = parsed.value_or(0.0);
      taken.push_back(std::move(t));
    }
  } catch (const std::exception& e) {
    log_.error("Result checker error: %s", e.what());
  }
  if (taken.empty()) return;

  // What was taken is booked even when the pass failed part way.
  try {
    const std::string today = clock::local_date(clock_());
    config_.update([&](Json& doc) {
      for (const auto& t : taken) {
        const SettingsRecord where = t.login.empty() ? SettingsRecord::terminal(t.terminal_id)
                                                     : SettingsRecord::account(t.login);
        TerminalSettings settings = ConfigStore::settings_of(doc, where);
        risk_engine::record_trade_result(settings, t.profit, today);
        ConfigStore::store_settings(doc, where, settings);
      }
    });
  } catch (const std::exception& e) {
    log_.error("Result checker error: %s", e.what());
  }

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
    Json event = Json{{"terminal", t.terminal_id}};
    for (const auto& [key, value] : r.items()) event[key] = value;
    event["ts"] = clock::iso_now();
    recorder_.push_event("execution", event);
  }
}

void ResultCollector::start() {
  task_.start_periodic(
      "result-checker", std::chrono::seconds(2), [this] { pass(); },
      [this](const std::string& what) { log_.error("Result checker error: %s", what); });
}

void ResultCollector::stop() {
  task_.stop();
}

}  // namespace korvane
