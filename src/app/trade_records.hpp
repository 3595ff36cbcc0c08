#pragma once

#include "core/activity_log.hpp"
#include "core/event_stream.hpp"
#include "core/recorders.hpp"
#include "core/signal_input.hpp"
#include "persistence/position_tracker.hpp"
#include "persistence/trade_log.hpp"

namespace korvane {

// The trade log, the live stream and the tracked positions as the signal road records to them.
class TradeRecords final : public TradeRecorder, public PositionBook {
 public:
  TradeRecords(TradeLog& trade_log, EventStream& events, PositionTracker& positions,
               ActivityLog& activity)
      : trade_log_(trade_log), events_(events), positions_(positions), activity_(activity) {}

  void log_event(const std::string& event_type, const TradeEventFields& fields) override {
    trade_log_.log_event(event_type, fields);
  }
  // The day's activity reads what the open pages are told, so every event is built even while
  // no page listens (streaming() keeps its default).
  void push_event(const std::string& event, const Json& body) override {
    activity_.note(event, body);
    events_.push(event, body);
  }

  // Prices are stored in the kind the peers saw: the real as given, or the integer 0.
  void position_opened(const std::string& symbol, const std::string& side, double sl, double tp,
                       double price, const std::vector<std::string>& terminals) override {
    positions_.on_open(symbol, side, price_value(sl), price_value(tp), price_value(price),
                       terminals);
  }
  void position_modified(const std::string& symbol, double sl, double tp, double price) override {
    positions_.on_modify(symbol, price_value(sl), price_value(tp), price_value(price));
  }
  void position_closed(const std::string& symbol) override { positions_.on_close(symbol); }
  void clear_positions() override { positions_.clear_all(); }
  void terminal_closed(const std::string& terminal) override {
    positions_.clear_terminal(terminal);
  }

 private:
  TradeLog& trade_log_;
  EventStream& events_;
  PositionTracker& positions_;
  ActivityLog& activity_;
};

}  // namespace korvane
