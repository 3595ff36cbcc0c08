#include "core/webhook_access.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "core/request_guard.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"

namespace korvane {
namespace {

namespace ip = boost::asio::ip;

const logging::Logger& access_log() {
  static const logging::Logger log("korvane.server");
  return log;
}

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

std::vector<unsigned char> bytes_of(const ip::address& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return {bytes.begin(), bytes.end()};
  }
  const auto bytes = address.to_v6().to_bytes();
  return {bytes.begin(), bytes.end()};
}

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

std::optional<std::string> last_list_entry(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  const auto comma = header->rfind(',');
  std::string entry(text::trim(comma == std::string::npos ? *header : header->substr(comma + 1)));
  if (entry.empty()) return std::nullopt;
  return entry;
}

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
  const auto parsed = parse_address(address);
  if (!parsed) return false;
  const auto bytes = bytes_of(*parsed);
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& range) {
    return same_prefix(range.bytes, bytes, range.prefix);
  });
}

std::string webhook_client_address(const http::Request& request, const AddressList& trusted) {
  if (!trusted.contains(request.peer_address)) return request.peer_address;
  if (auto forwarded = last_list_entry(request.header("X-Forwarded-For"))) return *forwarded;
  for (const char* name : {"X-Real-IP", "CF-Connecting-IP", "True-Client-IP"}) {
    if (auto reported = request.header(name)) return std::string(text::trim(*reported));
  }
  return request.peer_address;
}

std::optional<http::Response> refuse_unlisted_sender(const http::Request& request,
                                                     const AddressList& allowed,
                                                     const AddressList& trusted) {
  if (allowed.empty()) return std::nullopt;
  const auto client = webhook_client_address(request, trusted);
  if (allowed.contains(client)) return std::nullopt;
  const auto shown = parse_address(client);
  access_log().warning("🚫 Webhook refused (403): sender %s is not in webhook_allowed_sources.",
                       shown ? shown->to_string() : std::string("(unreadable address)"));
  return http::Response::json(403, {{"error", "Refused: sender not allowed"}});
}

http::Guard webhook_access_guard(ConfigStore& config) {
  return [&config](const http::Request& request) -> std::optional<http::Response> {
    const auto segments = http::path_segments(request.path);
    if (request.method != "POST" || segments != std::vector<std::string>{"webhook"}) {
      return std::nullopt;
    }
    const auto cfg = config.read_config();
    const auto secret = cfg->find("webhook_secret");
    const bool secret_set = secret != cfg->end() && secret->is_string() &&
                            !secret->get_ref<const std::string&>().empty();
    if (auto refused = refuse_browser_webhook(request, secret_set)) return refused;
    return refuse_unlisted_sender(request, list_in(*cfg, "webhook_allowed_sources"),
                                  list_in(*cfg, "trusted_proxies"));
  };
}

}  // namespace korvane
