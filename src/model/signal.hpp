#pragma once

#include "util/json_text.hpp"

namespace korvane {

// The order instruction for one terminal: `action`, `symbol`, `lot`, `sl`, `tp`, `sl_dist`,
// `tp_dist` (and `price` for NT8), in the order its producer built it. The MT5 EA reads the
// members in that order from tv_signal.json.
using Signal = Json;

}  // namespace korvane
