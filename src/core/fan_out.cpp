#include "core/fan_out.hpp"

#include <algorithm>

#include "core/signal_input.hpp"
#include "model/dispatch_result.hpp"
#include "model/signal.hpp"
#include "model/symbol_rules.hpp"
#include "sizing/risk_engine.hpp"
#include "sizing/symbol_mapper.hpp"
#include "util/json_value.hpp"
#include "util/text.hpp"

namespace korvane {
namespace {

bool is_trade_action(const std::string& action) {
  return action == "BUY" || action == "SELL" || action == "CLOSE" || action == "MODIFY";
}

// A member of a request as text: absent, null or empty give nullopt; numbers give their text.
// A list or an object is no text: it gives `unusable`.
struct TextMember {
  std::optional<std::string> text;
  bool unusable = false;
};

TextMember text_member(const Json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return {};
  if (it->is_string()) {
    if (it->get_ref<const std::string&>().empty()) return {};
    return {it->get<std::string>()};
  }
  if (it->is_number() || it->is_boolean()) return {py_str(FormatArg(*it))};
  return {std::nullopt, true};
}

std::string webhook_secret(const Json& cfg) {
  const auto it = cfg.find("webhook_secret");
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

HttpAnswer error_answer(int status, const std::string& text) {
  return {status, Json{{"error", text}}};
}

}  // namespace

FanOut::FanOut(ConfigStore& config, Terminals& terminals, OrderSizing& sizing,
               TradeRecorder& recorder, PositionBook& positions, PriceSources& prices,
               clock::Clock clock)
    : config_(config),
      terminals_(terminals),
      sizing_(sizing),
      recorder_(recorder),
      positions_(positions),
      prices_(prices),
      clock_(std::move(clock)),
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
    Json body;
    const bool declared_json = content_type.find("json") != std::string::npos;
    if (declared_json) {
      try {
        body = json_text::parse(body_text);
      } catch (const Json::parse_error& e) {
        throw std::runtime_error(json_text::parse_failure(e));
      }
    } else {
      const std::string_view text = text::trim(body_text);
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

    // The secret is taken out of the body before anything else reads it.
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

    const TextMember action_member = text_member(body, "action");
    TextMember symbol_member = text_member(body, "symbol");
    if (!symbol_member.text && !symbol_member.unusable) symbol_member = text_member(body, "ticker");
    const std::string action = text::ascii_upper(action_member.text.value_or(""));
    const std::string symbol = symbol_member.text.value_or("");
    if (action_member.unusable || !is_trade_action(action)) {
      log_.warning("Unknown action: %s", !action_member.unusable && model::is_safe_symbol(action)
                                             ? action
                                             : "(unprintable)");
      return {400, Json{{"status", "error"}, {"message", "Invalid action"}}};
    }
    if (symbol_member.unusable || !model::is_safe_symbol(symbol)) {
      return error_answer(400, "Invalid symbol");
    }
    const auto lot_value = body.find("lot");
    const std::optional<double> lot_override =
        lot_value == body.end() ? std::nullopt : parse_number(&*lot_value);
    if (lot_override && *lot_override < 0) return error_answer(400, "Invalid lot");

    log_.info("📡 Webhook signal: %s %s", action, symbol);
    recorder_.log_event("SIGNAL", TradeEventFields()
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
    log_.error("Webhook processing error: %s", e.what());
    return error_answer(500, e.what());
  }
}

HttpAnswer FanOut::refuse_repeat(const AlertMemory::Claim& alert, const Json& body) {
  // The id is the sender's text: shown in the log only when it cannot forge a line.
  const std::string id = alert.id().size() <= 100 && model::is_safe_symbol(alert.id())
                             ? alert.id()
                             : std::string("(not printable)");
  const std::string first = alert.first_dispatched_at().empty() ? std::string("this moment")
                                                                : alert.first_dispatched_at();
  log_.warning(
      "Repeated alert ignored: id %s with the same message was dispatched at %s; "
      "nothing was sent.",
      id, first);
  const auto symbol = text_member(body, "symbol").text;
  recorder_.push_event(
      "duplicate_alert",
      Json{{"id", alert.id()},
           {"action", text_member(body, "action").text.value_or("")},
           {"symbol", symbol ? *symbol : text_member(body, "ticker").text.value_or("")},
           {"first_dispatched_at", alert.first_dispatched_at()},
           {"ts", clock::iso_now()}});
  return {200, Json{{"status", "duplicate"}}};
}

void FanOut::handle_cdp_trade(const Json& captured) {
  try {
    if (!captured.is_object()) return;
    const TextMember action_member = text_member(captured, "action");
    const std::string action = text::ascii_upper(action_member.text.value_or(""));
    const auto symbol_it = captured.find("symbol");
    const std::string symbol =
        symbol_it != captured.end() && symbol_it->is_string() ? symbol_it->get<std::string>() : "";
    if (symbol.empty() && action != "CLOSE") return;
    if (action_member.unusable || !is_trade_action(action)) return;
    if (!model::is_safe_symbol(symbol)) {
      log_.warning("CDP trade with an unusable symbol skipped (%d characters).",
                   static_cast<int>(symbol.size()));
      return;
    }
    Json cfg = config_.load_usable_config();
    log_.info("📡 CDP trade: %s %s", action, symbol);
    const double sl = parse_float(captured, "sl", 0), tp = parse_float(captured, "tp", 0);
    recorder_.log_event("SIGNAL", TradeEventFields()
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
    double (PriceSources::*find)(const std::string&);
    const char* webhook_line;
    const char* cdp_line;
  };
  const Lookup lookups[] = {
      {&PriceSources::cdp_last_price,
       "🔍 Injetado TV Price (CDP Fallback) pro NT8 Basis Gap: %s = %f",
       "🔍 Injetado TV Price (CDP Fallback) pro NT8 (Handler CDP): %s = %f"},
      {&PriceSources::poller_last_price,
       "🔍 Injetado TV Price (Poller Fallback) pro NT8 Basis Gap: %s = %f",
       "🔍 Injetado TV Price (Poller Fallback) pro NT8 (Handler CDP): %s = %f"},
  };
  double price = request.price;
  for (const auto& lookup : lookups) {
    if (price > 0) continue;
    try {
      const double found = (prices_.*lookup.find)(request.tv_symbol);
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

void FanOut::dispatch_one(const Request& request, const Json& terminal, Json& cfg,
                          const std::string& today, Outcome& out) {
  const bool cdp = request.source == Source::cdp;
  const std::string& action = request.action;
  const std::string& tv_symbol = request.tv_symbol;
  const std::string id = terminal.value("id", Json("")).get<std::string>();
  const Json account_info = terminal.contains("account_info") ? terminal["account_info"] : Json();

  // Settings by account login when the terminal reports one, else by terminal id.
  const Json* login_value =
      account_info.is_object() && !account_info.empty() && account_info.contains("account_login")
          ? &account_info["account_login"]
          : nullptr;
  const std::string login = settings_login(login_value);
  const bool by_login = !login.empty();
  const SettingsRecord where =
      by_login ? SettingsRecord::account(login) : SettingsRecord::terminal(id);
  TerminalSettings settings = ConfigStore::settings_of(cfg, where);
  out.used_settings.push_back(where);
  const std::string account = by_login ? login : "";

  if (!settings.enabled) {
    if (cdp) {
      log_.info("⏭ Terminal %s disabled — skipping dispatch.", id);
      recorder_.log_event("DISPATCH", TradeEventFields()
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
    return;
  }
  if (terminal.value("status", Json("")) == "offline") {
    if (!cdp) {
      log_.warning("⚠ Terminal %s is offline — skipping.", id);
      out.results.push_back(model::dispatch_skipped(id, "offline"));
    }
    return;
  }

  const auto sl_distance = stop_distance(request.price, request.sl);
  const auto tp_distance = stop_distance(request.price, request.tp);

  // Exits and changes of stops always leave: a limit that blocks new risk must never keep
  // a position open. Where the sizer blocks them they go out with lot 0.
  const bool exit_or_modify = action == "CLOSE" || action == "MODIFY";
  Json lot;
  if (!cdp && request.lot_override && *request.lot_override != 0) {
    lot = *request.lot_override;
  } else if (cdp && exit_or_modify) {
    lot = 0;
  } else {
    const auto sized = sizing_.calculate_lot(settings, account_info, sl_distance, today);
    if (sized) {
      lot = *sized;
    } else if (exit_or_modify) {
      log_.info("%s to terminal %s goes out with lot 0 although its limits block new orders.",
                action, id);
      lot = 0;
    } else {
      if (!cdp) out.results.push_back(model::dispatch_blocked(id));
      return;
    }
  }

  const bool nt8 = id.starts_with("nt8_");
  std::string symbol;
  if (!tv_symbol.empty()) {
    symbol = nt8 ? sizing_.translate_for_nt8(tv_symbol, settings.symbol_map_file,
                                             settings.nt8_contract_mode)
                 : sizing_.translate(tv_symbol, settings.symbol_map_file);
    out.shown_symbol = symbol;
    out.translated = true;
  }

  Json signal =
      model::make_signal(action, symbol, lot, price_value(request.sl), price_value(request.tp),
                         sl_distance.value_or(0.0), tp_distance.value_or(0.0));
  if (nt8) model::add_signal_price(signal, nt8_price(request));
  const bool accepted = dispatch_to_terminal(terminals_, terminal, signal);
  if (accepted && request.alert) request.alert->dispatched();
  out.results.push_back(model::dispatch_result(id, accepted ? "dispatched" : "error", lot));
  recorder_.log_event("DISPATCH", TradeEventFields()
                                      .set_action(action)
                                      .set_symbol(symbol)
                                      .set_lot(lot)
                                      .set_sl(request.sl)
                                      .set_tp(request.tp)
                                      .set_account(account)
                                      .set_success(accepted));
}

FanOut::Outcome FanOut::run(const Request& request, Json cfg) {
  const bool cdp = request.source == Source::cdp;
  const std::string& action = request.action;
  const std::string& tv_symbol = request.tv_symbol;
  Outcome out;
  if (cdp)
    out.shown_symbol = tv_symbol.empty() ? "" : sizing_.translate(tv_symbol, kDefaultMapFile);

  const std::string today = clock::local_date(clock_());
  for (const auto& terminal : all_terminals(terminals_)) {
    try {
      dispatch_one(request, terminal, cfg, today, out);
    } catch (const std::exception& e) {
      // One terminal's failure never costs the others their order, nor the answer.
      const std::string id = terminal.value("id", Json("")).get<std::string>();
      log_.error("Dispatch to terminal %s failed: %s", id, e.what());
      out.results.push_back(model::dispatch_result(id, "error", 0));
    }
  }

  std::vector<std::string> dispatched;
  for (const auto& result : out.results) {
    if (result["status"] == "dispatched")
      dispatched.push_back(result["terminal"].get<std::string>());
  }

  // One save: the settings records used (new ones, and the daily reset the lot sizer may have
  // made) are applied to the file's current document, so a loss booked meanwhile survives.
  try {
    config_.update([&](Json& doc) {
      for (const auto& where : out.used_settings) {
        TerminalSettings settings = ConfigStore::settings_of(doc, where);
        risk_engine::reset_daily_loss_if_needed(settings, today);
        ConfigStore::store_settings(doc, where, settings);
      }
    });
  } catch (const std::exception& e) {
    // Once an order has left, the sender must not retry (TradingView resends after a 5xx):
    // the failure is logged and the results are answered.
    if (dispatched.empty()) throw;
    log_.error("The settings could not be saved after the orders left: %s", e.what());
  }
  if (!dispatched.empty()) {
    if (action == "BUY" || action == "SELL") {
      positions_.position_opened(tv_symbol, action, request.sl, request.tp, request.price,
                                 dispatched);
    } else if (action == "MODIFY") {
      positions_.position_modified(tv_symbol, request.sl, request.tp, request.price);
    } else {
      positions_.position_closed(tv_symbol);
    }
  }

  if (!out.translated && !cdp)
    out.shown_symbol = tv_symbol.empty() ? "" : sizing_.translate(tv_symbol, kDefaultMapFile);
  recorder_.push_event("signal", Json{{"action", action},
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
