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

TEST(WebhookAccess, TheClientIsThePeerUnlessATrustedProxyReportsIt) {
  const auto trusted = AddressList::from_json(Json::array({"127.0.0.1", "10.0.0.0/8"}));
  const struct {
    http::Request request;
    const char* client;
  } cases[] = {
      {webhook_from("203.0.113.9", {{"X-Forwarded-For", "52.89.214.238"}}), "203.0.113.9"},
      {webhook_from("127.0.0.1", {{"X-Forwarded-For", "1.1.1.1, 52.89.214.238"}}), "52.89.214.238"},
      {webhook_from("10.1.1.1", {{"CF-Connecting-IP", " 34.212.75.30 "}}), "34.212.75.30"},
      {webhook_from("10.1.1.1", {{"X-Real-IP", "54.218.53.128"}}), "54.218.53.128"},
      {webhook_from("127.0.0.1"), "127.0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webhook_client_address(c.request, trusted), c.client) << c.request.peer_address;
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
    testing_support::LogCapture log("korvane.server");
    const auto answer = refuse_unlisted_sender(c.request, allowed, trusted);
    ASSERT_EQ(answer.has_value(), c.refused) << c.request.peer_address;
    const auto warnings = log.messages(logging::Level::warning);
    ASSERT_EQ(warnings.size(), c.refused ? 1U : 0U);
    if (answer) {
      EXPECT_EQ(answer->status, 403);
      EXPECT_EQ(warnings.front().find('\n'), std::string::npos);
    }
  }
  EXPECT_FALSE(refuse_unlisted_sender(webhook_from("203.0.113.9"), AddressList{}, trusted));
}

TEST(WebhookAccess, TheGuardReadsTheSecretAndTheListsFromTheConfiguration) {
  testing_support::TempDir home;
  ConfigStore store(home.path());
  store.prepare();
  const auto guard = webhook_access_guard(store);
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
}

}  // namespace
}  // namespace korvane
