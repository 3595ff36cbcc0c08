#include "core/order_plan.hpp"

#include "core/signal_input.hpp"
#include "model/symbol_rules.hpp"
#include "model/terminal_record.hpp"

namespace korvane {
namespace {

// Each source's name in the trade log's `source` and in the "signal" event's `source`.
struct SourceNames {
  const char* trade_log;
  const char* stream;
};

SourceNames names_of(OrderSource source) {
  switch (source) {
    case OrderSource::webhook:
      return {"webhook", "webhook"};
    case OrderSource::capture:
      return {"tv_cdp", "tv_cdp"};
    case OrderSource::paper:
      return {"tv_paper", "paper_trading"};
    case OrderSource::close_all:
      return {"korvane", "close_all"};
  }
  return {"korvane", "webhook"};
}

}  // namespace

const char* trade_log_source(OrderSource source) {
  return names_of(source).trade_log;
}

const char* stream_source(OrderSource source) {
  return names_of(source).stream;
}

SettingsChoice settings_choice(const Json& terminal) {
  const std::string id = model::record_text(terminal, "id");
  const auto info = terminal.find("account_info");
  const Json* login_value = info != terminal.end() && info->is_object() && !info->empty() &&
                                    info->contains("account_login")
                                ? &(*info)["account_login"]
                                : nullptr;
  std::string login = settings_login(login_value);
  if (login.empty()) return {SettingsRecord::terminal(id), ""};
  return {SettingsRecord::account(login), std::move(login)};
}

std::string OrderPlanner::shown_symbol(const std::string& tv_symbol, const Json* config) {
  return tv_symbol.empty() ? std::string() : sizing_.translate(tv_symbol, kDefaultMapFile, config);
}

std::string OrderPlanner::terminal_symbol(const OrderRequest& request, bool nt8,
                                          const TerminalSettings& settings, const Json& config) {
  const std::string& symbol = request.tv_symbol;
  if (nt8) {
    return sizing_.translate_for_nt8(symbol, settings.symbol_map_file, settings.nt8_contract_mode,
                                     &config);
  }
  if (request.source != OrderSource::paper) {
    return sizing_.translate(symbol, settings.symbol_map_file, &config);
  }
  // The Paper Trading service writes the exchange ("FX:EURUSD"): looked up as written, then
  // in short form; an unmapped one goes out in short form, as the capture sends it.
  if (auto mapped = sizing_.mapped_symbol(symbol, settings.symbol_map_file, &config)) {
    return *mapped;
  }
  std::string bare = model::short_symbol(symbol);
  if (bare != symbol) {
    if (auto mapped = sizing_.mapped_symbol(bare, settings.symbol_map_file, &config)) {
      return *mapped;
    }
  }
  return bare;
}

double OrderPlanner::nt8_price(const OrderRequest& request, bool dry_run) {
  const bool cdp = request.source == OrderSource::capture;
  struct Lookup {
    double (PriceSources::*find)(const std::string&);
    const char* webhook_line;
    const char* cdp_line;
  };
  const Lookup lookups[] = {
      {&PriceSources::cdp_last_price,
       "🔍 Injetado TV Price (CDP Fallback) pro NT8 Basis Gap: %s = %f",
       "🔍 Injetado TV Price (CDP Fallback) pro NT8 (Handler CDP): %s = %f"},
      {&PriceSources::poller_last_price,
       "🔍 Injetado TV Price (Poller Fallback) pro NT8 Basis Gap: %s = %f",
       "🔍 Injetado TV Price (Poller Fallback) pro NT8 (Handler CDP): %s = %f"},
  };
  double price = request.price;
  for (const auto& lookup : lookups) {
    if (price > 0) continue;
    try {
      const double found = (prices_.*lookup.find)(request.tv_symbol);
      if (found > 0) {
        price = found;
        if (!dry_run)
          log_.info(cdp ? lookup.cdp_line : lookup.webhook_line, request.tv_symbol, price);
      }
    } catch (const std::exception&) {
      // A failed look-up leaves the price as it was.
    }
  }
  return price > 0 ? price : 0.0;
}

PlannedOrder OrderPlanner::plan(const OrderRequest& request, const Json& terminal,
                                TerminalKind kind, const ConfigView& cfg, const std::string& today,
                                bool dry_run) {
  PlannedOrder order;
  order.terminal = model::record_text(terminal, "id");
  order.nt8 = kind == TerminalKind::nt8;
  order.settings = settings_choice(terminal);
  TerminalSettings settings = cfg.settings(order.settings.where);
  const auto skip = [&order](Skip reason) {
    order.verdict = PlannedOrder::Verdict::skipped;
    order.reason = reason;
    return order;
  };
  if (!settings.enabled && !request.override_switch) return skip(Skip::disabled);
  if (model::record_text(terminal, "status") == "offline") return skip(Skip::offline);
  if (request.entry() && cfg.paused()) return skip(Skip::paused);

  const auto sl_distance = stop_distance(request.price, request.sl);
  const auto tp_distance = stop_distance(request.price, request.tp);
  // Exits and changes of stops always leave: a limit that blocks new risk must never keep a
  // position open. Where the sizer blocks them they go out with lot 0; the sources that copy
  // positions send them with lot 0 without asking.
  const bool copies_positions =
      request.source == OrderSource::capture || request.source == OrderSource::paper;
  if (request.lot && *request.lot != 0) {
    order.lot = *request.lot;
  } else if (copies_positions && request.exit_or_modify()) {
    order.lot = 0;
  } else {
    static const Json kNoFigures;
    const auto info = terminal.find("account_info");
    const auto sized = sizing_.calculate_lot(settings, info != terminal.end() ? *info : kNoFigures,
                                             sl_distance, today);
    if (sized) {
      order.lot = *sized;
    } else if (request.exit_or_modify()) {
      order.forced_zero = true;
      order.lot = 0;
    } else {
      order.verdict = PlannedOrder::Verdict::blocked;
      order.reason = Skip::daily_loss_limit;
      return order;
    }
  }

  // A terminal's own ceiling holds every entry, sized or asked for; exits are never held
  // back. Another record's larger max_lot never lifts it.
  if (request.entry()) {
    const auto capped = sizing_.capped_lot(order.lot.get<double>(), settings);
    if (capped.capped) {
      order.lot = capped.lot;
      order.lot_capped = true;
      order.own_ceiling = capped.own_ceiling;
    }
  }

  if (!request.tv_symbol.empty()) {
    order.symbol = terminal_symbol(request, order.nt8, settings, cfg.document());
    order.translated = true;
    // A source that named a symbol never sends without one: to the Expert Advisor an empty
    // symbol means every position.
    if (model::is_blank_symbol(order.symbol)) return skip(Skip::empty_symbol);
    // A map could hold a name that would forge NT8 fields or log lines.
    if (!model::is_safe_symbol(order.symbol)) return skip(Skip::unusable_symbol);
  }
  if (request.source == OrderSource::paper) {
    order.signal = Signal{{"action", request.action},
                          {"symbol", order.symbol},
                          {"lot", order.lot},
                          {"sl", price_value(request.sl)},
                          {"tp", price_value(request.tp)}};
  } else {
    order.signal = model::make_signal(request.action, order.symbol, order.lot,
                                      price_value(request.sl), price_value(request.tp),
                                      sl_distance.value_or(0.0), tp_distance.value_or(0.0));
  }
  if (order.nt8) model::add_signal_price(order.signal, nt8_price(request, dry_run));
  return order;
}

}  // namespace korvane
