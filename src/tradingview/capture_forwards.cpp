#include "tradingview/capture_forwards.hpp"

#include "util/text.hpp"

namespace korvane::tradingview {
namespace {
constexpr auto kKeep = std::chrono::minutes(5);
}

std::string comparable_symbol(const std::string& symbol) {
  const auto colon = symbol.rfind(':');
  return text::ascii_upper(colon == std::string::npos ? symbol : symbol.substr(colon + 1));
}

void RecentCaptureForwards::record(const std::string& symbol, const std::string& action,
                                   clock::TimePoint at) {
  std::lock_guard lock(mutex_);
  while (!forwards_.empty() && forwards_.front().at < at - kKeep) forwards_.pop_front();
  forwards_.push_back({comparable_symbol(symbol), text::ascii_upper(action), at});
}

bool RecentCaptureForwards::forwarded_since(const std::string& symbol, const std::string& action,
                                            clock::TimePoint since) const {
  const std::string wanted = comparable_symbol(symbol);
  std::lock_guard lock(mutex_);
  for (const auto& f : forwards_) {
    if (f.at >= since && f.symbol == wanted && f.action == action) return true;
  }
  return false;
}

bool RecentCaptureForwards::entry_forwarded_since(const std::string& symbol,
                                                  const std::string& action,
                                                  clock::TimePoint since) const {
  return forwarded_since(symbol, text::ascii_upper(action), since);
}

bool RecentCaptureForwards::close_forwarded_since(const std::string& symbol,
                                                  clock::TimePoint since) const {
  return forwarded_since(symbol, "CLOSE", since);
}

}  // namespace korvane::tradingview
