#include "core/fan_out.hpp"
#include "util/text.hpp"

#include <algorithm>

#include "core/signal_input.hpp"
#include "model/dispatch_result.hpp"
#include "model/signal.hpp"
#include "util/clock.hpp"

namespace korvane {
namespace {

constexpr const char* kDefaultMap = "default.csv";

bool is_trade_action(const std::string& action) {
  return action == "BUY" || action == "SELL" || action == "CLOSE" || action == "MODIFY";
}

// A member as text: absent, null or empty give nullopt; numbers give their text.
std::optional<std::string> text_member(const Json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) {
    if (it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  }
  if (it->is_number() || it->is_boolean()) return py_str(FormatArg(*it));
  return std::string("\x01");  // a list or an object: never a valid symbol or action
}

// Python-like truth of a settings value: false, 0, "" and null count as false.
bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_null()) return false;
  return !value.empty();
}

std::string text_setting(const Json& settings, const char* name, const char* fallback) {
  const auto it = settings.find(name);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string webhook_secret(const Json& cfg) {
  const auto it = cfg.find("webhook_secret");
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

HttpAnswer error_answer(int status, const std::string& text) {
  return {status, Json{{"error", text}}};
}

}  // namespace

FanOut::FanOut(ConfigStore& config, FanOutPorts ports)
    : config_(config),
      ports_(std::move(ports)),
      alerts_(config.config_file().parent_path() / "seen_alerts.json") {}

void FanOut::warn_if_no_secret() {
  if (webhook_secret(config_.load_config()).empty()) {
    log_.warning(
        "No webhook secret is set: webhooks from other machines are refused (401) until one is. "
        "Set webhook_secret in the dashboard's settings and send it as the member \"secret\" of "
        "the alert's JSON.");
  }
}

HttpAnswer FanOut::handle_webhook(const std::string& body_text, const std::string& content_type,
                                  bool local) {
  try {
    // 1. Body.
    Json body;
    const bool declared_json = content_type.find("json") != std::string::npos;
    if (declared_json) {
      body = json_text::parse(body_text);
    } else {
      std::string_view text = body_text;
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
      }
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
      }
      try {
        body = json_text::parse(text);
      } catch (const std::exception&) {
        // The excerpt could hold the secret: it is left out while one is set.
        const bool secret_set = !webhook_secret(config_.load_config()).empty();
        std::string excerpt = secret_set
                                  ? std::string("(excerpt withheld: a webhook secret is set)")
                                  : std::string(text.substr(0, 200));
        log_.error("Webhook received non-JSON body: %s", excerpt);
        return error_answer(400, "Invalid JSON");
      }
    }
    if (!body.is_object()) throw std::runtime_error("the webhook body is not a JSON object");

    // 2. Secret: taken out of the body before anything else reads it.
    Json received_secret = body.contains("secret") ? body["secret"] : Json();
    body.erase("secret");
    Json cfg = config_.load_usable_config();
    const std::string secret = webhook_secret(cfg);
    if (!secret.empty()) {
      const bool matched =
          received_secret.is_string() &&
          constant_time_equal(received_secret.get_ref<const std::string&>(), secret);
      if (!matched) return error_answer(401, "Unauthorized");
    } else if (!local) {
      return error_answer(401, "Webhook secret not configured: remote webhooks are refused");
    }
    AlertMemory::Claim alert = alerts_.claim(body);
    if (alert.duplicate()) return refuse_repeat(alert, body);

    // 3-4. Action and symbol.
    const std::string action = text::ascii_upper(text_member(body, "action").value_or(""));
    std::string symbol =
        text_member(body, "symbol").value_or(text_member(body, "ticker").value_or(""));
    if (!is_trade_action(action)) {
      log_.warning("Unknown action: %s", is_safe_symbol(action) ? action : "(unprintable)");
      return {400, Json{{"status", "error"}, {"message", "Invalid action"}}};
    }
    if (!is_safe_symbol(symbol)) return error_answer(400, "Invalid symbol");
    const auto lot_value = body.find("lot");
    const std::optional<double> lot_override =
        lot_value == body.end() ? std::nullopt : parse_number(&*lot_value);
    if (lot_override && *lot_override < 0) return error_answer(400, "Invalid lot");

    // 5-7.
    log_.info("📡 Webhook signal: %s %s", action, symbol);
    ports_.log_event("SIGNAL", TradeEventFields()
                                   .set_source("webhook")
                                   .set_action(action)
                                   .set_symbol(symbol)
                                   .set_sl(parse_float(body, "sl", 0))
                                   .set_tp(parse_float(body, "tp", 0))
                                   .set_lot(lot_override.value_or(0)));
    if (symbol.empty() && (action == "BUY" || action == "SELL")) {
      log_.error("Missing symbol in webhook payload for action '%s'.", action);
      return error_answer(400, "Missing symbol");
    }

    Request request{Source::webhook,
                    action,
                    symbol,
                    parse_float(body, "sl", 0),
                    parse_float(body, "tp", 0),
                    parse_float(body, "price", 0),
                    lot_override,
                    &alert};
    Outcome outcome = run(request, std::move(cfg));
    return {200, Json{{"status", "ok"}, {"results", outcome.results}}};
  } catch (const ConfigUnusable& e) {
    log_.error("Webhook processing error: %s", e.what());
    return error_answer(500, std::string(e.what()) + ": no order was sent");
  } catch (const std::exception& e) {
    log_.exception(py_format("Webhook processing error: %s", e.what()), {});
    return error_answer(500, e.what());
  }
}

HttpAnswer FanOut::refuse_repeat(const AlertMemory::Claim& alert, const Json& body) {
  // The id is the sender's text: shown in the log only when it cannot forge a line.
  const std::string id = alert.id().size() <= 100 && is_safe_symbol(alert.id())
                             ? alert.id()
                             : std::string("(not printable)");
  const std::string first = alert.first_dispatched_at().empty() ? std::string("this moment")
                                                                : alert.first_dispatched_at();
  log_.warning(
      "Repeated alert ignored: id %s with the same message was dispatched at %s; "
      "nothing was sent.",
      id, first);
  ports_.push_event(
      "duplicate_alert",
      Json{{"id", alert.id()},
           {"action", text_member(body, "action").value_or("")},
           {"symbol",
            text_member(body, "symbol").value_or(text_member(body, "ticker").value_or(""))},
           {"first_dispatched_at", alert.first_dispatched_at()},
           {"ts", clock::iso_now()}});
  return {200, Json{{"status", "duplicate"}}};
}

void FanOut::handle_cdp_trade(const Json& captured) {
  try {
    if (!captured.is_object()) return;
    const std::string action = text::ascii_upper(text_member(captured, "action").value_or(""));
    const auto symbol_it = captured.find("symbol");
    const std::string symbol =
        symbol_it != captured.end() && symbol_it->is_string() ? symbol_it->get<std::string>() : "";
    if (symbol.empty() && action != "CLOSE") return;
    if (!is_trade_action(action)) return;
    if (!is_safe_symbol(symbol)) {
      log_.warning("CDP trade with an unusable symbol skipped (%d characters).",
                   static_cast<int>(symbol.size()));
      return;
    }
    Json cfg = config_.load_usable_config();
    log_.info("📡 CDP trade: %s %s", action, symbol);
    const double sl = parse_float(captured, "sl", 0), tp = parse_float(captured, "tp", 0);
    ports_.log_event("SIGNAL", TradeEventFields()
                                   .set_source("tv_cdp")
                                   .set_action(action)
                                   .set_symbol(symbol)
                                   .set_sl(sl)
                                   .set_tp(tp));
    run(Request{Source::cdp, action, symbol, sl, tp, parse_float(captured, "price", 0),
                std::nullopt},
        std::move(cfg));
  } catch (const std::exception& e) {
    log_.error("CDP trade handler error: %s", e.what());
  }
}

double FanOut::nt8_price(const Request& request) {
  const bool cdp = request.source == Source::cdp;
  struct Lookup {
    const std::function<double(const std::string&)>& find;
    const char* webhook_line;
    const char* cdp_line;
  };
  const Lookup lookups[] = {
      {ports_.cdp_last_price, "🔍 Injetado TV Price (CDP Fallback) pro NT8 Basis Gap: %s = %f",
       "🔍 Injetado TV Price (CDP Fallback) pro NT8 (Handler CDP): %s = %f"},
      {ports_.poller_last_price, "🔍 Injetado TV Price (Poller Fallback) pro NT8 Basis Gap: %s = %f",
       "🔍 Injetado TV Price (Poller Fallback) pro NT8 (Handler CDP): %s = %f"},
  };
  double price = request.price;
  for (const auto& lookup : lookups) {
    if (price > 0 || !lookup.find) continue;
    try {
      const double found = lookup.find(request.tv_symbol);
      if (found > 0) {
        price = found;
        log_.info(cdp ? lookup.cdp_line : lookup.webhook_line, request.tv_symbol, price);
      }
    } catch (const std::exception&) {
      // A failed look-up leaves the price as it was.
    }
  }
  return price > 0 ? price : 0.0;
}

FanOut::Outcome FanOut::run(const Request& request, Json cfg) {
  const bool cdp = request.source == Source::cdp;
  const std::string& action = request.action;
  const std::string& tv_symbol = request.tv_symbol;
  Outcome out;
  bool translated = false;
  if (cdp) out.shown_symbol = tv_symbol.empty() ? "" : ports_.translate(tv_symbol, kDefaultMap);

  const Json terminals = all_terminals(ports_.terminals, cfg);

  const Json sl_value = price_value(request.sl), tp_value = price_value(request.tp);
  const auto cdp_sl_distance = stop_distance(request.price, request.sl);
  std::vector<std::pair<std::string, std::string>> used_settings;  // (section, key)

  for (const auto& terminal : terminals) {
    const std::string id = terminal.value("id", Json("")).get<std::string>();
    const Json account_info = terminal.contains("account_info") ? terminal["account_info"] : Json();

    // Settings by account login when the terminal reports one, else by terminal id.
    const Json* login_value =
        account_info.is_object() && !account_info.empty() && account_info.contains("account_login")
            ? &account_info["account_login"]
            : nullptr;
    const std::string login = login_text(login_value);
    const bool by_login =
        !login.empty() && !(login_value->is_number() && login_value->get<double>() == 0);
    RecordRef settings = by_login ? ConfigStore::get_account_config(cfg, login)
                                  : ConfigStore::get_terminal_config(cfg, id);
    used_settings.emplace_back(by_login ? "accounts" : "terminals", by_login ? login : id);
    const std::string account = by_login ? login : "";

    if (!truthy(settings->value("enabled", Json(true)))) {
      if (cdp) {
        log_.info("⏭ Terminal %s disabled — skipping dispatch.", id);
        ports_.log_event("DISPATCH", TradeEventFields()
                                         .set_action(action)
                                         .set_symbol(out.shown_symbol)
                                         .set_success(false)
                                         .set_account(login_value ? *login_value : Json(""))
                                         .set_error("terminal_disabled")
                                         .set_details(Json{{"terminal", id}}));
      } else {
        log_.info("⏭ Terminal %s is disabled — skipping.", id);
        out.results.push_back(model::dispatch_skipped(id, "disabled"));
      }
      continue;
    }
    if (terminal.value("status", Json("")) == "offline") {
      if (!cdp) {
        log_.warning("⚠ Terminal %s is offline — skipping.", id);
        out.results.push_back(model::dispatch_skipped(id, "offline"));
      }
      continue;
    }

    const auto sl_distance = cdp ? cdp_sl_distance : stop_distance(request.price, request.sl);
    const auto tp_distance = stop_distance(request.price, request.tp);

    Json lot;
    if (!cdp && request.lot_override && *request.lot_override != 0) {
      lot = *request.lot_override;
    } else if (cdp && (action == "CLOSE" || action == "MODIFY")) {
      lot = 0;
    } else {
      const auto sized = ports_.calculate_lot(*settings, account_info, sl_distance);
      if (!sized) {
        if (!cdp) out.results.push_back(model::dispatch_blocked(id));
        continue;
      }
      lot = *sized;
    }

    const bool nt8 = id.starts_with("nt8_");
    const std::string map_file = text_setting(*settings, "symbol_map_file", kDefaultMap);
    std::string symbol;
    if (!tv_symbol.empty()) {
      symbol =
          nt8 ? ports_.translate_for_nt8(tv_symbol, map_file,
                                         text_setting(*settings, "nt8_contract_mode", "normal"))
              : ports_.translate(tv_symbol, map_file);
      out.shown_symbol = symbol;
      translated = true;
    }

    Json signal = model::make_signal(action, symbol, lot, sl_value, tp_value,
                                     sl_distance.value_or(0.0), tp_distance.value_or(0.0));
    if (nt8) model::add_signal_price(signal, nt8_price(request));
    const bool accepted = dispatch_to_terminal(ports_.terminals, terminal, signal);
    if (accepted && request.alert) request.alert->dispatched();
    out.results.push_back(model::dispatch_result(id, accepted ? "dispatched" : "error", lot));
    ports_.log_event("DISPATCH", TradeEventFields()
                                     .set_action(action)
                                     .set_symbol(symbol)
                                     .set_lot(lot)
                                     .set_sl(request.sl)
                                     .set_tp(request.tp)
                                     .set_account(account)
                                     .set_success(accepted));
  }

  // One save: the settings records used (new ones, and the daily reset the lot sizer may have
  // made) are applied to the file's current document, so a loss booked meanwhile survives.
  const std::string today = ports_.today();
  config_.update([&](Json& doc) {
    for (const auto& [section, key] : used_settings) {
      RecordRef record = section == "accounts" ? ConfigStore::get_account_config(doc, key)
                                               : ConfigStore::get_terminal_config(doc, key);
      ConfigStore::reset_daily_loss_if_needed(*record, today);
    }
  });

  std::vector<std::string> dispatched;
  for (const auto& result : out.results) {
    if (result["status"] == "dispatched")
      dispatched.push_back(result["terminal"].get<std::string>());
  }
  if (!dispatched.empty()) {
    if (action == "BUY" || action == "SELL") {
      ports_.position_opened(tv_symbol, action, request.sl, request.tp, request.price, dispatched);
    } else if (action == "MODIFY") {
      ports_.position_modified(tv_symbol, request.sl, request.tp, request.price);
    } else {
      ports_.position_closed(tv_symbol);
    }
  }

  if (!translated && !cdp)
    out.shown_symbol = tv_symbol.empty() ? "" : ports_.translate(tv_symbol, kDefaultMap);
  ports_.push_event("signal", Json{{"action", action},
                                   {"symbol", out.shown_symbol},
                                   {"tv_symbol", tv_symbol},
                                   {"results", out.results},
                                   {"ts", clock::iso_now()}});
  log_.info(cdp ? "✅ CDP signal processed: %s %s → %d terminal(s)"
                : "✅ Signal processed: %s %s → %d terminal(s)",
            action, out.shown_symbol, static_cast<int>(out.results.size()));
  return out;
}

}  // namespace korvane
