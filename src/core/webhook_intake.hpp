#pragma once

#include <optional>
#include <string>

#include "core/alert_memory.hpp"
#include "core/fan_out.hpp"
#include "core/order_request.hpp"
#include "core/recorders.hpp"
#include "core/webhook_refusals.hpp"
#include "http/http_server.hpp"
#include "persistence/config_store.hpp"
#include "util/json_text.hpp"
#include "util/logging.hpp"

namespace korvane {

struct HttpAnswer {
  int status = 200;
  Json body;
};

// POST /webhook before the fan-out: the body read, the secret checked and taken out, a repeated
// alert answered, the action and symbol checked, the HTTP status chosen. Entered at once by
// the HTTP workers.
class WebhookIntake {
 public:
  WebhookIntake(ConfigStore& config, FanOut& fan_out, TradeRecorder& recorder);

  // POST /webhook as it arrived.
  HttpAnswer handle(const http::Request& request);
  // `local` says whether the request came from this machine (no proxy header); `sender` is its
  // client address. A refused webhook (401, 400, 500 before any order, a repeat, a pause) is
  // told on the stream as "webhook_refused" with its reason, never its body; a 401 also writes
  // one line (see WebhookRefusals).
  HttpAnswer handle(const std::string& body, const std::string& content_type, bool local,
                    const std::string& sender);

  // POST /api/preview: what each terminal would receive for this alert body, without writing,
  // sending, logging to the trade log or saving anything. The secret is not asked for.
  HttpAnswer preview(const std::string& body);

  // Said once at start-up when no webhook secret is set.
  void warn_if_no_secret();

  // The alerts remembered as dispatched.
  AlertMemory& alerts() { return alerts_; }
  // Where the door's refusals are told (the sender rules' guard tells its own there too).
  WebhookRefusals& refusals() { return refusals_; }

 private:
  // The parts of a webhook body that the pipeline reads, or the refusal answer.
  struct Intake {
    std::optional<HttpAnswer> refusal;
    OrderRequest request;
  };

  HttpAnswer take(const std::string& body, const std::string& content_type, bool local);
  Intake read_alert(const Json& body);
  HttpAnswer refuse_repeat(const AlertMemory::Claim& alert, const Json& body);

  ConfigStore& config_;
  FanOut& fan_out_;
  TradeRecorder& recorder_;
  WebhookRefusals refusals_{recorder_};
  AlertMemory alerts_;
  logging::Logger log_{"korvane.server"};
};

}  // namespace korvane
