/*
 * Guards POST /webhook by sender. AddressList parses configured addresses and CIDR ranges.
 * webhook_client_address finds the real sender behind trusted proxies. webhook_access_guard
 * applies the browser, body-type and allowed-source refusals in that order and tells each refusal
 * to WebhookRefusals. Each request reads the configuration again, so list changes take effect on
 * the next request. Every other route passes untouched.
 */
#include "core/webhook_access.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "core/request_guard.hpp"
#include "util/text.hpp"

namespace korvane {
namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> parse_address(std::string_view text) {
  std::string trimmed(text::trim(text));
  // "[::1]" as some proxies write an IPv6 address.
  if (trimmed.size() > 2 && trimmed.front() == '[' && trimmed.back() == ']') {
    trimmed = trimmed.substr(1, trimmed.size() - 2);
  }
  boost::system::error_code ec;
  auto address = ip::make_address(trimmed, ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

// 4 bytes for IPv4, 16 for IPv6.
std::vector<unsigned char> bytes_of(const ip::address& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return {bytes.begin(), bytes.end()};
  }
  const auto bytes = address.to_v6().to_bytes();
  return {bytes.begin(), bytes.end()};
}

// Different families never match, and prefix 0 matches any address of the same family. For prefix
// 20, bytes 0 and 1 are compared whole, then byte 2 under mask 0xF0. From_json caps the prefix at
// the full width, so the index never runs past the end.
bool same_prefix(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b,
                 unsigned prefix) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; prefix > 0; ++i, prefix = prefix > 8 ? prefix - 8 : 0) {
    const unsigned bits = std::min(prefix, 8U);
    const auto mask = static_cast<unsigned char>(0xFFU << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// A forwarded entry without the port some proxies add ("203.0.113.9:4711", "[2001:db8::1]:80").
std::string without_port(std::string_view entry) {
  entry = text::trim(entry);
  // The bracketed form keeps its brackets; parse_address strips them later.
  if (entry.size() > 1 && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close != std::string_view::npos) return std::string(entry.substr(0, close + 1));
  }
  // Exactly one colon means "ip:port". Two or more mean a bare IPv6 address, such as
  // "2001:db8::1", which is kept whole.
  const auto colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    return std::string(entry.substr(0, colon));
  }
  return std::string(entry);
}

// The entries of every X-Forwarded-For header, in order: each proxy appends the address it
// received from, and may add a header of its own rather than extend the one it got.
std::vector<std::string> forwarded_chain(const http::Request& request) {
  std::vector<std::string> chain;
  for (const auto& [name, value] : request.headers) {
    if (text::ascii_lower(name) != "x-forwarded-for") continue;
    std::size_t start = 0;
    // `<=` also handles a trailing empty piece. Empty entries are skipped, so "a,,b" gives two
    // entries.
    while (start <= value.size()) {
      const auto comma = value.find(',', start);
      const auto end = comma == std::string::npos ? value.size() : comma;
      if (auto entry = without_port(std::string_view(value).substr(start, end - start));
          !entry.empty()) {
        chain.push_back(std::move(entry));
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return chain;
}

// A missing key gives an empty list, which refuse_unlisted_sender treats as allowing every sender.
AddressList list_in(const Json& cfg, const char* key) {
  const auto it = cfg.find(key);
  return it == cfg.end() ? AddressList{} : AddressList::from_json(*it);
}

}  // namespace

AddressList AddressList::from_json(const Json& entries) {
  AddressList list;
  if (entries.is_null()) return list;
  if (!entries.is_array()) {
    list.rejected_.emplace_back("(not a list)");
    return list;
  }
  for (const auto& entry : entries) {
    if (!entry.is_string()) {
      list.rejected_.emplace_back("(not text)");
      continue;
    }
    const auto& text = entry.get_ref<const std::string&>();
    const auto slash = text.find('/');
    const auto address = parse_address(std::string_view(text).substr(0, slash));
    if (!address) {
      list.rejected_.push_back(text);
      continue;
    }
    Range range{bytes_of(*address), 0};
    const unsigned full = static_cast<unsigned>(range.bytes.size()) * 8;
    range.prefix = full;
    if (slash != std::string::npos) {
      const auto prefix = text::trim(std::string_view(text).substr(slash + 1));
      unsigned value = 0;
      const bool digits =
          !prefix.empty() && prefix.size() <= 3 &&
          std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits) value = static_cast<unsigned>(std::stoul(std::string(prefix)));
      if (!digits || value > full) {
        list.rejected_.push_back(text);
        continue;
      }
      range.prefix = value;
    }
    list.ranges_.push_back(std::move(range));
  }
  return list;
}

bool AddressList::contains(std::string_view address) const {
  // A text that does not parse is never contained.
  const auto parsed = parse_address(address);
  if (!parsed) return false;
  const auto bytes = bytes_of(*parsed);
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& range) {
    return same_prefix(range.bytes, bytes, range.prefix);
  });
}

std::string webhook_client_address(const http::Request& request, const AddressList& trusted) {
  if (!trusted.contains(request.peer_address)) return request.peer_address;
  // Entries left of the first untrusted one, counted from the right, are the sender's own word.
  const auto chain = forwarded_chain(request);
  if (!chain.empty()) {
    const auto client = std::find_if(chain.rbegin(), chain.rend(), [&](const std::string& entry) {
      return !trusted.contains(entry);
    });
    return client != chain.rend() ? *client : chain.front();
  }
  // Without X-Forwarded-For, the first of these headers present is used; with none of them
  // present, the peer's address is returned.
  for (const char* name : {"X-Real-IP", "CF-Connecting-IP", "True-Client-IP"}) {
    if (auto reported = request.header(name)) return without_port(*reported);
  }
  return request.peer_address;
}

std::optional<http::Response> refuse_unlisted_sender(const http::Request& request,
                                                     const AddressList& allowed,
                                                     const AddressList& trusted) {
  // An empty allow list lets every sender through.
  if (allowed.empty() || allowed.contains(webhook_client_address(request, trusted))) {
    return std::nullopt;
  }
  return http::Response::json(403, {{"error", "Refused: sender not allowed"}});
}

std::string webhook_sender(const http::Request& request, ConfigStore& config) {
  return webhook_client_address(request, list_in(*config.read_config(), "trusted_proxies"));
}

http::Guard webhook_access_guard(ConfigStore& config, WebhookRefusals& refusals) {
  return [&config, &refusals](const http::Request& request) -> std::optional<http::Response> {
    const auto segments = http::path_segments(request.path);
    // Only POST to exactly the single segment "webhook" is checked.
    if (request.method != "POST" || segments != std::vector<std::string>{"webhook"}) {
      return std::nullopt;
    }
    const auto cfg = config.read_config();
    const auto secret = cfg->find("webhook_secret");
    // Only a non-empty string counts as a set secret.
    const bool secret_set = secret != cfg->end() && secret->is_string() &&
                            !secret->get_ref<const std::string&>().empty();
    const auto trusted = list_in(*cfg, "trusted_proxies");
    // The address told is the resolved client, not the proxy that connected.
    const auto tell = [&](const http::Response& answer, const char* reason) {
      refusals.refused(answer.status, webhook_client_address(request, trusted), reason);
    };
    if (auto refused = refuse_browser_webhook(request, secret_set)) {
      tell(*refused,
           "a web browser sent it while no webhook secret is set (a web page may be trying to "
           "place orders: generate a webhook secret in the dashboard)");
      return refused;
    }
    if (auto refused = refuse_undeclared_webhook(request, secret_set)) {
      tell(*refused,
           "no webhook secret is set and the body is not declared as JSON (Content-Type: "
           "application/json): set a webhook secret in the dashboard");
      return refused;
    }
    auto refused =
        refuse_unlisted_sender(request, list_in(*cfg, "webhook_allowed_sources"), trusted);
    if (refused) tell(*refused, "the sender is not in webhook_allowed_sources");
    return refused;
  };
}

}  // namespace korvane
