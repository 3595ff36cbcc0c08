/*
 * Turns one captured TradingView trade into an order. It checks the action and symbol, builds an
 * OrderRequest from the capture and records it on the fan-out. Entries then go to the copies
 * ledger, and a CLOSE goes to the ledger first; anything else, or a CLOSE the ledger does not
 * take, goes straight to the fan-out for dispatch.
 */
#include "core/capture_trades.hpp"

#include "core/signal_input.hpp"
#include "model/symbol_rules.hpp"
#include "util/text.hpp"

namespace korvane {

void CaptureTrades::handle(const Json& captured) {
  try {
    if (!captured.is_object()) return;
    const auto action_it = captured.find("action");
    // The action is upper-cased, so "buy" and "Buy" are both accepted as BUY.
    const std::string action = action_it != captured.end() && action_it->is_string()
                                   ? text::ascii_upper(action_it->get<std::string>())
                                   : std::string();
    const auto symbol_it = captured.find("symbol");
    const std::string symbol =
        symbol_it != captured.end() && symbol_it->is_string() ? symbol_it->get<std::string>() : "";
    if (action != "BUY" && action != "SELL" && action != "CLOSE" && action != "MODIFY") return;
    // Only close-all sends a CLOSE without symbol: an Expert Advisor reads it as "close
    // everything".
    if (symbol.empty()) {
      if (action == "CLOSE") log_.warning("CDP CLOSE without a symbol skipped.");
      return;
    }
    if (!model::is_safe_symbol(symbol)) {
      log_.warning("CDP trade with an unusable symbol skipped (%d characters).",
                   static_cast<int>(symbol.size()));
      return;
    }
    // The TradingView broker account, when the traffic named one: the ledger keeps copies per
    // account.
    const auto account_it = captured.find("account");
    const std::string account = account_it != captured.end() && account_it->is_string()
                                    ? account_it->get<std::string>()
                                    : std::string();
    OrderRequest request;
    request.source = OrderSource::capture;
    request.action = action;
    request.tv_symbol = symbol;
    request.sl = parse_float(captured, "sl", 0);
    request.tp = parse_float(captured, "tp", 0);
    request.price = parse_float(captured, "price", 0);
    // Only requests for which entry() is true are stopped by the pause; the other actions still go
    // on.
    if (request.entry() && config_.usable_view()->paused()) {
      log_.warning("⏸ Trading is paused: CDP trade %s %s not copied.", action, symbol);
      return;
    }
    log_.info("📡 CDP trade: %s %s", action, symbol);
    fan_out_.record_signal(request);
    if (request.entry()) {
      copies_.copy_entry(request, account);
    } else if (action == "CLOSE" && copies_.copy_exit(request, account)) {
      return;
    } else {
      fan_out_.dispatch(request);
    }
  } catch (const std::exception& e) {
    // Every std::exception is logged and swallowed, so the capture session's thread never sees
    // one.
    log_.error("CDP trade handler error: %s", e.what());
  }
}

}  // namespace korvane
