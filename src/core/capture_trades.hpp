#pragma once

#include "core/fan_out.hpp"
#include "core/position_copies.hpp"
#include "persistence/config_store.hpp"
#include "util/json_text.hpp"
#include "util/logging.hpp"

namespace korvane {

// A trade captured from TradingView Desktop, taken onto the order road: its entries are
// recorded in the copies ledger (a Paper Trading trade the poller also sees is copied once),
// its CLOSE goes to the terminals that hold the copy, or to every terminal when the ledger
// holds none. Called on the CDP session's thread; several sessions may call at once.
class CaptureTrades {
 public:
  CaptureTrades(ConfigStore& config, FanOut& fan_out, PositionCopies& copies)
      : config_(config), fan_out_(fan_out), copies_(copies) {}

  // A CapturedTrade; never throws.
  void handle(const Json& captured);

 private:
  ConfigStore& config_;
  FanOut& fan_out_;
  PositionCopies& copies_;
  logging::Logger log_{"korvane.server"};
};

}  // namespace korvane
