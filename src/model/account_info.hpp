#pragma once

#include "util/json_text.hpp"

namespace korvane::model {

// The MT5 form of AccountInfo: the nine figures of an EA heartbeat, in their fixed order, each
// as the EA wrote it or its default (balance 0, equity 0, tick_value 1, tick_size 0.01,
// account_login "", account_server "", account_name "", consecutive_losses 0,
// daily_pnl_today 0.0). Other heartbeat members (terminal_path among them) are left out.
Json mt5_account_info(const Json& heartbeat);

}  // namespace korvane::model
