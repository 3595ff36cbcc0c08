#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/webhook_refusals.hpp"
#include "http/http_server.hpp"
#include "persistence/config_store.hpp"

namespace korvane {

// Addresses and CIDR ranges ("52.89.214.238", "10.0.0.0/8", "2001:db8::/32") as the
// configuration lists them; an IPv4-mapped IPv6 address counts as its IPv4 address.
class AddressList {
 public:
  // The texts of a JSON array; an entry that is no address or range is left out and named in
  // `rejected` (it never widens the list).
  static AddressList from_json(const Json& entries);

  [[nodiscard]] bool empty() const { return ranges_.empty() && rejected_.empty(); }
  [[nodiscard]] bool contains(std::string_view address) const;
  [[nodiscard]] const std::vector<std::string>& rejected() const { return rejected_; }

 private:
  struct Range {
    std::vector<unsigned char> bytes;  // 4 or 16
    unsigned prefix = 0;
  };
  std::vector<Range> ranges_;
  std::vector<std::string> rejected_;
};

// The webhook sender's address: the peer, or, when the peer is a trusted proxy, the address
// that proxy reports: the right-most X-Forwarded-For entry that is not itself a trusted proxy
// (the left-most when all are), else X-Real-IP, CF-Connecting-IP or True-Client-IP; the peer
// when it reports none. Entries a sender wrote itself sit left of what its first proxy added,
// so they never count. Forwarded is not read: a proxy that writes only that names no sender.
std::string webhook_client_address(const http::Request& request, const AddressList& trusted);

// With a non-empty `allowed` list, a webhook from any other client address gets 403.
[[nodiscard]] std::optional<http::Response> refuse_unlisted_sender(const http::Request& request,
                                                                   const AddressList& allowed,
                                                                   const AddressList& trusted);

// The client address of a webhook through the configuration's `trusted_proxies`.
std::string webhook_sender(const http::Request& request, ConfigStore& config);

// The checks of POST /webhook that depend on the configuration, as a router guard: a browser
// while no secret is set (refuse_browser_webhook), then a sender outside
// `webhook_allowed_sources` (with `trusted_proxies`). Each refusal is told to `refusals`.
http::Guard webhook_access_guard(ConfigStore& config, WebhookRefusals& refusals);

}  // namespace korvane
