// The webhook's intake: any body under any content type, from a local or a remote sender, with
// or without a webhook secret set, ends in an answer (the orders sent, or the error) and never
// in a crash; the secret reaches no answer and no log line.
//
// Input: one byte of flags (bit 0: the sender is local, bit 1: a secret is set), the content
// type up to the first line feed, then the body.
#include <memory>

#include "core/webhook_intake.hpp"
#include "fuzz_support.hpp"
#include "support/fake_signal_road.hpp"
#include "util/logging.hpp"

namespace korvane::fuzz {
namespace {

constexpr std::string_view kSecret = "fz-Secret-7Q";

// One signal road whose terminals and records are fakes; the configuration is a real file.
struct Road {
  explicit Road(bool with_secret)
      : home(work_dir() / (with_secret ? "with-secret" : "open")), config(home) {
    config.prepare();
    testing_support::write_file(
        config.config_file(),
        with_secret ? R"({"webhook_secret": ")" + std::string(kSecret) + "\"}" : "{}");
    terminals.mt5_list = Json::array({testing_support::mt5_record("T1", "connected", 7001)});
    terminals.nt8_list = Json::array({testing_support::nt8_record(9091)});
    renew();
  }

  // A new fan-out with an empty alert memory every so often: remembered ids would pile up.
  void renew() {
    std::filesystem::remove(config.config_file().parent_path() / "seen_alerts.json");
    intake.reset();
    fan_out =
        std::make_unique<FanOut>(config, terminals.connectors(), sizing, records, records, prices);
    intake = std::make_unique<WebhookIntake>(config, *fan_out, records);
    runs = 0;
  }

  HttpAnswer send(const std::string& body, const std::string& content_type, bool local) {
    if (++runs == 1000) renew();
    HttpAnswer answer =
        intake->handle(body, content_type, local, local ? "127.0.0.1" : "203.0.113.7");
    terminals.sent.clear();
    records.events.clear();
    records.stream.clear();
    records.positions.clear();
    return answer;
  }

  std::filesystem::path home;
  ConfigStore config;
  testing_support::FakeTerminals terminals;
  testing_support::FakeRecords records;
  testing_support::FakeSizing sizing;
  testing_support::FakePrices prices;
  std::unique_ptr<FanOut> fan_out;
  std::unique_ptr<WebhookIntake> intake;
  int runs = 0;
};

bool holds_secret(std::string_view text) {
  return text.find(kSecret) != std::string_view::npos;
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  using namespace korvane::fuzz;
  if (size == 0) return 0;
  static Road open_road(false), guarded_road(true);
  static bool secret_logged = false;
  static const int listener = logging::add_listener([](const logging::Record& record) {
    if (holds_secret(record.line)) secret_logged = true;
  });
  (void)listener;

  const bool local = (data[0] & 1) != 0;
  Road& road = (data[0] & 2) != 0 ? guarded_road : open_road;
  const std::string_view rest = text_of(data + 1, size - 1);
  const auto line_end = rest.find('\n');
  const std::string content_type(rest.substr(0, line_end));
  const std::string body(line_end == std::string_view::npos ? std::string_view()
                                                            : rest.substr(line_end + 1));

  secret_logged = false;
  const HttpAnswer answer = road.send(body, content_type, local);
  // Without a secret set, the text is no credential: the log may show a non-JSON body. A
  // sender that writes the secret into another member too (a symbol) shows it itself.
  const auto first = body.find(kSecret);
  const bool guarded =
      &road == &guarded_road && body.find(kSecret, first + kSecret.size()) == std::string::npos;
  if (answer.status != 200 && answer.status != 400 && answer.status != 401 &&
      answer.status != 500) {
    finding("the webhook answered a status outside 200, 400, 401 and 500");
  }
  if (!answer.body.is_object()) finding("the webhook's answer is not a JSON object");
  if (guarded && holds_secret(json_text::http_answer(answer.body)))
    finding("the answer quotes the secret");
  if (guarded && secret_logged) finding("a log line quotes the secret");
  return 0;
}
