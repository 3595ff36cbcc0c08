#include "core/webhook_access.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

// TradingView's published senders, as a user lists them, and a tunnel on this machine.
const Json kTradingView =
    Json::array({"52.89.214.238", "34.212.75.30", "54.218.53.128", "52.32.178.7"});

http::Request webhook_from(std::string peer, http::Headers headers = {}) {
  http::Request request;
  request.method = "POST";
  request.path = "/webhook";
  request.peer_address = std::move(peer);
  request.headers = std::move(headers);
  return request;
}

TEST(AddressList, AddressesAndRangesMatchWhatTheyCover) {
  const auto list = AddressList::from_json(
      Json::array({"52.89.214.238", "10.0.0.0/8", "192.168.1.128/25", "2001:db8::/32", "::1",
                   "0.0.0.0/0x", "300.1.1.1", "1.2.3.4/33", 42}));
  const struct {
    const char* address;
    bool listed;
  } cases[] = {
      {"52.89.214.238", true},
      {"52.89.214.239", false},
      {"10.255.1.2", true},
      {"11.0.0.1", false},
      {"192.168.1.200", true},
      {"192.168.1.127", false},
      {"2001:db8:ffff::1", true},
      {"2001:db9::1", false},
      {"::ffff:10.1.2.3", true},
      {"::1", true},
      {"[::1]", true},
      {"not an address", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list.contains(c.address), c.listed) << c.address;
  // Unreadable entries never widen the list; they are named for the user.
  EXPECT_EQ(list.rejected(),
            (std::vector<std::string>{"0.0.0.0/0x", "300.1.1.1", "1.2.3.4/33", "(not text)"}));
  EXPECT_TRUE(AddressList::from_json(Json()).empty());
  EXPECT_TRUE(AddressList::from_json(Json::array()).empty());
  // A list that holds only unreadable entries still refuses everyone.
  EXPECT_FALSE(AddressList::from_json(Json::array({"nonsense"})).empty());
  EXPECT_FALSE(AddressList::from_json(Json("52.89.214.238")).empty());
}

TEST(WebhookAccess, TheClientIsTheRightMostForwardedAddressThatIsNoTrustedProxy) {
  const auto trusted = AddressList::from_json(Json::array({"127.0.0.1", "10.0.0.0/8"}));
  const struct {
    http::Request request;
    const char* client;
  } cases[] = {
      // Only a trusted peer is asked whom it forwards.
      {webhook_from("203.0.113.9", {{"X-Forwarded-For", "52.89.214.238"}}), "203.0.113.9"},
      {webhook_from("203.0.113.9", {{"X-Real-IP", "52.89.214.238"}}), "203.0.113.9"},
      // A sender's own entries sit left of what the proxy appended.
      {webhook_from("127.0.0.1", {{"X-Forwarded-For", "52.89.214.238, 203.0.113.9"}}),
       "203.0.113.9"},
      {webhook_from("127.0.0.1", {{"X-Forwarded-For", "1.1.1.1, 52.89.214.238"}}), "52.89.214.238"},
      // A chain of trusted proxies: the first untrusted entry from the right.
      {webhook_from("127.0.0.1", {{"X-Forwarded-For", "52.89.214.238, 34.212.75.30, 10.2.3.4"}}),
       "34.212.75.30"},
      {webhook_from("127.0.0.1", {{"X-Forwarded-For", "10.9.9.9, 10.2.3.4"}}), "10.9.9.9"},
      // A proxy that adds a header of its own rather than extending the sender's.
      {webhook_from("127.0.0.1",
                    {{"X-Forwarded-For", "52.89.214.238"}, {"x-forwarded-for", "203.0.113.9"}}),
       "203.0.113.9"},
      {webhook_from("127.0.0.1", {{"X-Forwarded-For", "52.89.214.238, 203.0.113.9:4711"}}),
       "203.0.113.9"},
      {webhook_from("127.0.0.1", {{"X-Forwarded-For", "[2001:db8::7]:80"}}), "[2001:db8::7]"},
      // Unreadable is not trusted: it becomes the client, and no list holds it.
      {webhook_from("127.0.0.1", {{"X-Forwarded-For", "52.89.214.238, unknown"}}), "unknown"},
      {webhook_from("10.1.1.1", {{"CF-Connecting-IP", " 34.212.75.30 "}}), "34.212.75.30"},
      {webhook_from("10.1.1.1", {{"X-Real-IP", "54.218.53.128"}}), "54.218.53.128"},
      {webhook_from("10.1.1.1", {{"Forwarded", "for=52.89.214.238"}}), "10.1.1.1"},
      {webhook_from("127.0.0.1"), "127.0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webhook_client_address(c.request, trusted), c.client)
        << c.request.peer_address << " -> " << c.client;
  }
}

TEST(WebhookAccess, OnlyListedSendersPassWhenAListIsSet) {
  const auto allowed = AddressList::from_json(kTradingView);
  const auto trusted = AddressList::from_json(Json::array({"127.0.0.1"}));
  const struct {
    http::Request request;
    bool refused;
  } cases[] = {
      {webhook_from("52.89.214.238"), false},
      {webhook_from("203.0.113.9"), true},
      // A stranger cannot name a listed sender unless the peer is a trusted proxy.
      {webhook_from("203.0.113.9", {{"X-Forwarded-For", "52.89.214.238"}}), true},
      {webhook_from("127.0.0.1", {{"X-Forwarded-For", "52.32.178.7"}}), false},
      {webhook_from("127.0.0.1", {{"X-Forwarded-For", "203.0.113.9"}}), true},
      {webhook_from("127.0.0.1", {{"X-Forwarded-For", "rubbish\nline"}}), true},
  };
  for (const auto& c : cases) {
    const auto answer = refuse_unlisted_sender(c.request, allowed, trusted);
    ASSERT_EQ(answer.has_value(), c.refused) << c.request.peer_address;
    if (answer) {
      EXPECT_EQ(answer->status, 403);
    }
  }
  EXPECT_FALSE(refuse_unlisted_sender(webhook_from("203.0.113.9"), AddressList{}, trusted));
}

// Counts the refusals told on the stream.
class RefusalCount : public TradeRecorder {
 public:
  void log_event(const std::string&, const TradeEventFields&) override {}
  void push_event(const std::string& event, const Json&) override {
    count += event == "webhook_refused";
  }
  int count = 0;
};

TEST(WebhookAccess, TheGuardReadsTheSecretAndTheListsFromTheConfiguration) {
  testing_support::TempDir home;
  ConfigStore store(home.path());
  store.prepare();
  RefusalCount told;
  WebhookRefusals refusals(told);
  const auto guard = webhook_access_guard(store, refusals);
  auto browser = webhook_from("127.0.0.1", {{"Sec-Fetch-Site", "cross-site"}});

  EXPECT_EQ(guard(browser)->status, 403);
  auto other_route = browser;
  other_route.path = "/api/pause";
  EXPECT_FALSE(guard(other_route));

  store.update([](Json& doc) { doc["webhook_secret"] = "s3cret"; });
  EXPECT_FALSE(guard(browser));  // the secret decides now

  store.update([](Json& doc) { doc["webhook_allowed_sources"] = kTradingView; });
  EXPECT_EQ(guard(browser)->status, 403);
  EXPECT_FALSE(guard(webhook_from("34.212.75.30")));
  EXPECT_EQ(told.count, 2);
}

TEST(WebhookAccess, ARefusalWritesOneLineASecondPerSenderAndCountsEveryTime) {
  RefusalCount told;
  WebhookRefusals refusals(told);
  testing_support::LogCapture log("korvane.server");
  const auto start = WebhookRefusals::Clock::now();
  refusals.refused(403, "203.0.113.9", "the sender is not in webhook_allowed_sources", start);
  refusals.refused(401, "203.0.113.9", "the webhook secret is missing or wrong",
                   start + std::chrono::milliseconds(900));
  refusals.refused(401, "198.51.100.4", "the webhook secret is missing or wrong",
                   start + std::chrono::milliseconds(900));
  refusals.refused(401, "203.0.113.9", "the webhook secret is missing or wrong",
                   start + std::chrono::milliseconds(1000));
  // A sender that is no address shares one line with every other such sender, never forging
  // one of its own.
  refusals.refused(403, "evil\n2025-01-01 [korvane.server] INFO: fake", "x", start);
  refusals.refused(403, "other junk", "x", start);
  EXPECT_EQ(
      log.messages(logging::Level::warning),
      (std::vector<std::string>{
          "🚫 Webhook refused (403) from 203.0.113.9: the sender is not in "
          "webhook_allowed_sources.",
          "🚫 Webhook refused (401) from 198.51.100.4: the webhook secret is missing or wrong.",
          "🚫 Webhook refused (401) from 203.0.113.9: the webhook secret is missing or wrong.",
          "🚫 Webhook refused (403) from (unreadable address): x."}));
  EXPECT_EQ(told.count, 6);
}

}  // namespace
}  // namespace korvane
