#include "core/result_collector.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include "core/signal_input.hpp"
#include "platform/threads.hpp"
#include "util/clock.hpp"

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

bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.is_null() && !value.empty();
}

}  // namespace

ResultCollector::ResultCollector(ConfigStore& config, ResultCollectorPorts ports)
    : config_(config), ports_(std::move(ports)) {}

void ResultCollector::pass() {
  // While the settings cannot be used the results stay in their files, to be booked later.
  if (!config_.usable()) return;

  std::vector<Taken> taken;
  try {
    for (const auto& terminal : ports_.mt5_terminals()) {
      const std::string id = terminal.value("id", Json("")).get<std::string>();
      auto result = ports_.check_execution_result(id);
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
    config_.update([&](Json& doc) {
      for (const auto& t : taken) {
        RecordRef settings = t.login.empty() ? ConfigStore::get_terminal_config(doc, t.terminal_id)
                                             : ConfigStore::get_account_config(doc, t.login);
        ports_.record_trade_result(*settings, t.profit);
      }
    });
  } catch (const std::exception& e) {
    log_.error("Result checker error: %s", e.what());
  }

  for (const auto& t : taken) {
    const Json& r = t.result;
    ports_.log_event("EXECUTION", TradeEventFields()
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
    ports_.push_event("execution", event);
  }
}

void ResultCollector::start() {
  platform::start_daemon_thread("result-checker", [this] {
    for (;;) {
      try {
        pass();
      } catch (const std::exception& e) {
        log_.error("Result checker error: %s", e.what());
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  });
}

}  // namespace korvane
