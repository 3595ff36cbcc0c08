#pragma once

namespace korvane {

// Why a terminal gets nothing of an order.
enum class Skip {
  disabled,          // its settings switch it off
  offline,           // its connector lists it offline
  paused,            // the dashboard's pause switch holds new entries
  empty_symbol,      // its symbol map gives no symbol for one that was named
  unusable_symbol,   // its symbol map gives a name that cannot be sent
  daily_loss_limit,  // the lot sizer blocks a new entry (the order is blocked, not skipped)
};

// The reason as the dispatch results, the trade log and the dry run write it.
constexpr const char* skip_text(Skip skip) {
  switch (skip) {
    case Skip::disabled:
      return "disabled";
    case Skip::offline:
      return "offline";
    case Skip::paused:
      return "paused";
    case Skip::empty_symbol:
      return "empty_symbol";
    case Skip::unusable_symbol:
      return "unusable_symbol";
    case Skip::daily_loss_limit:
      return "daily_loss_limit";
  }
  return "";
}

}  // namespace korvane
