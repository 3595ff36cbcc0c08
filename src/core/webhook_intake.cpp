/*
 * Turns a POST /webhook body into an order request and picks the HTTP answer before the fan-out.
 * handle() wraps take(), which parses the body, takes out and checks the secret, claims the alert
 * in the alert memory, reads action and symbol through read_alert, stops entries while paused,
 * then records and dispatches through the fan-out. handle() then tells a 401 to refusals_, and any
 * other refusal, repeat or pause to the recorder. preview() reuses read_alert without the secret,
 * the alert memory or a dispatch.
 */
#include "core/webhook_intake.hpp"

#include "core/request_guard.hpp"
#include "core/signal_input.hpp"
#include "core/webhook_access.hpp"
#include "model/symbol_rules.hpp"
#include "util/text.hpp"

namespace korvane {
namespace {

// The action is upper-cased before this check, so "buy" passes; an empty or unknown action gets
// 400 in read_alert.
bool is_trade_action(const std::string& action) {
  return action == "BUY" || action == "SELL" || action == "CLOSE" || action == "MODIFY";
}

// A member of a request as text: absent, null or empty give nullopt; numbers give their text.
// A list or an object is no text: it gives `unusable`.
struct TextMember {
  std::optional<std::string> text;
  bool unusable = false;
};

// Because an empty string counts as absent, a blank "symbol" falls back to "ticker" in read_alert;
// a boolean also becomes text here, which the action and symbol checks then judge.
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

HttpAnswer error_answer(int status, const std::string& text) {
  return {status, Json{{"error", text}}};
}

// handle tells the two 401s apart by comparing the answer's error text with kNoSecretRemote, so
// each 401 must carry one of these two constants.
constexpr const char* kWrongSecret = "Unauthorized";
constexpr const char* kNoSecretRemote =
    "Webhook secret not configured: remote webhooks are refused";

}  // namespace

// refusals_ is built from recorder_, which the header declares before it, so it binds a reference
// already set here; the alert memory lives in seen_alerts.json beside the configuration file.
WebhookIntake::WebhookIntake(ConfigStore& config, FanOut& fan_out, TradeRecorder& recorder)
    : config_(config),
      fan_out_(fan_out),
      recorder_(recorder),
      alerts_(config.config_file().parent_path() / "seen_alerts.json") {}

// Reads the secret at the moment of the call, so it warns only about the state at start-up.
void WebhookIntake::warn_if_no_secret() {
  if (config_.view()->webhook_secret().empty()) {
    log_.warning(
        "No webhook secret is set: webhooks from other machines are refused (401) until one is. "
        "Set webhook_secret in the dashboard's settings and send it as the member \"secret\" of "
        "the alert's JSON.");
  }
}

// is_local_request decides whether a request may go without a secret; the sender address is used
// only to tell a refusal.
HttpAnswer WebhookIntake::handle(const http::Request& request) {
  return handle(request.body, request.media_type(), is_local_request(request),
                webhook_sender(request, config_));
}

HttpAnswer WebhookIntake::handle(const std::string& body_text, const std::string& content_type,
                                 bool local, const std::string& sender) {
  HttpAnswer answer = take(body_text, content_type, local);
  // refusals_ writes the rate-limited line and pushes its own webhook_refused event, so returning
  // here keeps a 401 from being counted twice.
  if (answer.status == 401) {
    const bool no_secret = answer.body.value("error", std::string()) == kNoSecretRemote;
    refusals_.refused(401, sender,
                      no_secret
                          ? "no webhook secret is set, and only this machine may send without one"
                          : "the webhook secret is missing or wrong");
    return answer;
  }
  // contains() is checked first so that operator[] never adds a member to the answer.
  const Json* status =
      answer.body.is_object() && answer.body.contains("status") ? &answer.body["status"] : nullptr;
  const bool repeat_or_paused = status && (*status == "duplicate" || *status == "paused");
  // The reason is the answer's error text, else its message, else a fixed text. An invalid action
  // gives status "400" and reason "Invalid action"; a repeat answers 200 but is told with status
  // "duplicate".
  if (answer.status != 200 || repeat_or_paused) {
    std::string reason;
    if (answer.body.contains("error") && answer.body["error"].is_string()) {
      reason = answer.body["error"].get<std::string>();
    } else if (answer.body.contains("message") && answer.body["message"].is_string()) {
      reason = answer.body["message"].get<std::string>();
    } else if (repeat_or_paused) {
      reason = *status == "paused" ? "trading is paused: BUY and SELL are refused"
                                   : "repeated alert: it was dispatched before";
    }
    recorder_.push_event("webhook_refused",
                         Json{{"status", repeat_or_paused ? status->get<std::string>()
                                                          : std::to_string(answer.status)},
                              {"reason", reason},
                              {"ts", clock::iso_now()}});
  }
  return answer;
}

// The symbol falls back to "ticker" only when "symbol" is absent, null or empty, not when it is
// unusable. A lot refusal does not return early: sl, tp and price are still read, and the caller
// returns the refusal all the same.
WebhookIntake::Intake WebhookIntake::read_alert(const Json& body) {
  Intake intake;
  OrderRequest& request = intake.request;
  request.source = OrderSource::webhook;
  const TextMember action_member = text_member(body, "action");
  TextMember symbol_member = text_member(body, "symbol");
  if (!symbol_member.text && !symbol_member.unusable) symbol_member = text_member(body, "ticker");
  request.action = text::ascii_upper(action_member.text.value_or(""));
  request.tv_symbol = symbol_member.text.value_or("");
  // The action is the sender's text, so the log shows it only when is_safe_symbol accepts it. This
  // 400 carries "message" rather than "error", which handle also reads.
  if (action_member.unusable || !is_trade_action(request.action)) {
    log_.warning("Unknown action: %s",
                 !action_member.unusable && model::is_safe_symbol(request.action)
                     ? request.action
                     : "(unprintable)");
    intake.refusal = HttpAnswer{400, Json{{"status", "error"}, {"message", "Invalid action"}}};
    return intake;
  }
  if (symbol_member.unusable || !model::is_safe_symbol(request.tv_symbol)) {
    intake.refusal = error_answer(400, "Invalid symbol");
    return intake;
  }
  const auto lot_value = body.find("lot");
  request.lot = lot_value == body.end() ? std::nullopt : parse_number(&*lot_value);
  // A truth value is no lot, whatever it converts to.
  const bool not_a_lot = lot_value != body.end() && lot_value->is_boolean();
  // A lot of 0 passes; -1 is refused, and so is true even if it would parse as a number.
  if (not_a_lot || (request.lot && *request.lot < 0)) {
    intake.refusal = error_answer(400, "Invalid lot");
  }
  request.sl = parse_float(body, "sl", 0);
  request.tp = parse_float(body, "tp", 0);
  request.price = parse_float(body, "price", 0);
  return intake;
}

HttpAnswer WebhookIntake::take(const std::string& body_text, const std::string& content_type,
                               bool local) {
  // Taken before parsing, so request.received also covers the time spent reading the body.
  const auto received = std::chrono::steady_clock::now();
  try {
    Json body;
    // Any content type containing "json" (application/json, text/json) is parsed as sent, and a
    // failure gives 500 with the parser's position. Any other type is trimmed first, and a failure
    // gives 400 "Invalid JSON".
    const bool declared_json = content_type.find("json") != std::string::npos;
    if (declared_json) {
      try {
        body = json_text::parse_input(body_text);
      } catch (const json_text::InvalidJson& e) {
        // Only the position is told: the parser's excerpt could hold the secret.
        log_.error("Webhook processing error: %s", e.what());
        return error_answer(500, e.what());
      }
    } else {
      const std::string_view text = text::trim(body_text);
      try {
        body = json_text::parse_input(text);
      } catch (const std::exception&) {
        // The excerpt could hold the secret: it is left out while one is set.
        const bool secret_set = !config_.view()->webhook_secret().empty();
        std::string excerpt = secret_set
                                  ? std::string("(excerpt withheld: a webhook secret is set)")
                                  : std::string(text.substr(0, 200));
        log_.error("Webhook received non-JSON body: %s", excerpt);
        return error_answer(400, "Invalid JSON");
      }
    }
    // An array or a scalar body lands in the generic catch below as a 500.
    if (!body.is_object()) throw std::runtime_error("the webhook body is not a JSON object");

    // The secret is taken out of the body before anything else reads it.
    Json received_secret = body.contains("secret") ? body["secret"] : Json();
    body.erase("secret");
    // The configuration is read once for the request: the intake and the fan-out use it.
    const auto config = config_.usable_view();
    const ConfigView& cfg = *config;
    const std::string& secret = cfg.webhook_secret();
    // With a secret set, only a string member that matches passes; a number such as 123 fails even
    // when the secret is "123". Without one, only local requests pass.
    if (!secret.empty()) {
      const bool matched =
          received_secret.is_string() &&
          constant_time_equal(received_secret.get_ref<const std::string&>(), secret);
      if (!matched) return error_answer(401, kWrongSecret);
    } else if (!local) {
      return error_answer(401, kNoSecretRemote);
    }
    // The claim comes before read_alert, so a repeated alert gets "duplicate" even when its action
    // is invalid. request.alert points to this local claim, which lasts only until take returns.
    AlertMemory::Claim alert = alerts_.claim(body);
    if (alert.duplicate()) return refuse_repeat(alert, body);

    Intake intake = read_alert(body);
    if (intake.refusal) return *intake.refusal;
    OrderRequest& request = intake.request;
    request.alert = &alert;
    request.received = received;
    // Only requests whose entry() is true are stopped. The answer is 200 with status "paused",
    // which handle still reports as a refusal.
    if (request.entry() && cfg.paused()) {
      log_.warning("⏸ Trading is paused: webhook %s %s refused, nothing was sent.",
                   request.action, request.tv_symbol);
      return {200, Json{{"status", "paused"}}};
    }

    log_.info("📡 Webhook signal: %s %s", request.action, request.tv_symbol);
    // The signal is recorded before the missing-symbol check, so an entry with no symbol is
    // recorded and then refused with 400.
    fan_out_.record_signal(request);
    if (request.tv_symbol.empty() && request.entry()) {
      log_.error("Missing symbol in webhook payload for action '%s'.", request.action);
      return error_answer(400, "Missing symbol");
    }
    // The dispatch gets the same configuration view as the secret check.
    FanOutOutcome outcome = fan_out_.dispatch(request, config);
    return {200, Json{{"status", "ok"}, {"results", std::move(outcome.results)}}};
  } catch (const KorvaneStopping& e) {
    // The exit closed the doors while this alert was read: nothing of it was handed over.
    return error_answer(503, e.what());
  } catch (const ConfigUnusable& e) {
    log_.error("Webhook processing error: %s", e.what());
    return error_answer(500, std::string(e.what()) + ": no order was sent");
  } catch (const std::exception& e) {
    log_.error("Webhook processing error: %s", e.what());
    return error_answer(500, e.what());
  }
}

// No secret, alert memory, pause or dispatch is involved. The body is always trimmed, and invalid
// JSON is 400 here, not 500.
HttpAnswer WebhookIntake::preview(const std::string& body_text) {
  Json body;
  try {
    body = json_text::parse_input(text::trim(body_text));
  } catch (const json_text::InvalidJson& e) {
    return error_answer(400, e.what());
  }
  if (!body.is_object()) return error_answer(400, "the alert is not a JSON object");
  body.erase("secret");
  const Intake intake = read_alert(body);
  if (intake.refusal) return *intake.refusal;
  if (intake.request.tv_symbol.empty() && intake.request.entry())
    return error_answer(400, "Missing symbol");
  try {
    return {200, fan_out_.preview(intake.request)};
  } catch (const ConfigUnusable& e) {
    return error_answer(500, std::string(e.what()) + ": no order would be sent");
  }
}

// The id is cut off at 100 characters for the log only. An empty first_dispatched_at reads "this
// moment". The event keeps the raw id, and takes the symbol, with the same fallback to "ticker",
// straight from the body.
HttpAnswer WebhookIntake::refuse_repeat(const AlertMemory::Claim& alert, const Json& body) {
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

}  // namespace korvane
