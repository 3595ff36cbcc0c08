/*
 * Forwards the fan-out's OrderSizing calls to risk_engine for lot sizes and to the shared
 * SymbolMapper for symbol names. It converts types only where the two interfaces differ. The
 * adapter holds only a reference to the mapper, so the mapper must outlive it.
 */
#pragma once

#include "core/order_sizing.hpp"
#include "sizing/risk_engine.hpp"
#include "sizing/symbol_mapper.hpp"

namespace korvane {

// The lot sizer and the symbol maps as the fan-out sizes and names orders with them.
class OrderSizingAdapter final : public OrderSizing {
 public:
  explicit OrderSizingAdapter(SymbolMapper& symbols) : symbols_(symbols) {}

  std::optional<double> calculate_lot(TerminalSettings& settings, const Json& account_info,
                                      std::optional<double> sl_distance,
                                      const std::string& today) override {
    // A null Json is passed as nullptr rather than as a pointer to a null value, so risk_engine
    // sees that there is no account information.
    return risk_engine::calculate_lot(settings, account_info.is_null() ? nullptr : &account_info,
                                      sl_distance, today);
  }
  CeilingLot capped_lot(double lot, const TerminalSettings& settings) override {
    // The engine's result is copied field by field into the fan-out's CeilingLot: the lot, whether
    // it was capped, and own_ceiling.
    const auto capped = risk_engine::capped_lot(lot, settings);
    return {capped.lot, capped.capped, capped.own_ceiling};
  }
  std::string translate(const std::string& symbol, const std::string& map_file,
                        const Json* config) override {
    // The config pointer is handed through unchanged, so a null config reaches the mapper as null.
    return symbols_.translate(symbol, map_file, config);
  }
  std::optional<std::string> mapped_symbol(const std::string& symbol, const std::string& map_file,
                                           const Json* config) override {
    return symbols_.mapped_symbol(symbol, map_file, config);
  }
  std::string translate_for_nt8(const std::string& symbol, const std::string& map_file,
                                const std::string& contract_mode, const Json* config) override {
    return symbols_.translate_for_nt8(symbol, map_file, contract_mode, config);
  }

 private:
  SymbolMapper& symbols_;
};

}  // namespace korvane
