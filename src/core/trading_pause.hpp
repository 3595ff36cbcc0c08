#pragma once

#include "util/json_text.hpp"
#include "util/json_value.hpp"

namespace korvane {

// The dashboard's pause switch, stored as `paused` in the configuration. While it is on, every
// source refuses new entries (BUY, SELL); CLOSE, MODIFY and close-all always pass.
inline bool trading_paused(const Json& config) {
  const auto it = config.find("paused");
  return it != config.end() && truthy(*it);
}

}  // namespace korvane
