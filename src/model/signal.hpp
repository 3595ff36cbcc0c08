#pragma once

#include <string>

#include "util/json_text.hpp"

namespace korvane {

// The order instruction for one terminal: `action`, `symbol`, `lot`, `sl`, `tp`, `sl_dist`,
// `tp_dist` (and `price` for NT8), in the order its producer built it. The MT5 EA reads the
// members in that order from tv_signal.json.
using Signal = Json;

namespace model {

// `sl` and `tp` keep their kind: the price as TradingView gave it (a real), or the integer 0
// when there is none; peers see the difference.
inline Signal make_signal(const std::string& action, const std::string& symbol, const Json& lot,
                          const Json& sl, const Json& tp, double sl_dist, double tp_dist) {
  // Built member by member into room for eight (NT8 adds `price`): an initializer list would
  // copy every member twice.
  Signal signal = Signal::object();
  auto& members = signal.get_ref<Signal::object_t&>();
  members.reserve(8);
  members.emplace_back("action", action);
  members.emplace_back("symbol", symbol);
  members.emplace_back("lot", lot);
  members.emplace_back("sl", sl);
  members.emplace_back("tp", tp);
  members.emplace_back("sl_dist", sl_dist);
  members.emplace_back("tp_dist", tp_dist);
  return signal;
}

// NT8 signals carry the TradingView price for the basis gap (0.0 when none was found).
inline void add_signal_price(Signal& signal, double price) {
  signal["price"] = price;
}

}  // namespace model
}  // namespace korvane
