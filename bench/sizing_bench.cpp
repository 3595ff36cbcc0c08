/*
 * Times four hot paths with Google Benchmark: a risk-percent lot calculation, a symbol translation
 * served from the mapper's cache, a translation that falls through to config.json, and writing one
 * trade event to the log. Each benchmark builds its inputs and warms its cache before the timed
 * loop. The file-based ones work in a Scratch directory that is removed when the benchmark ends.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "persistence/config_store.hpp"
#include "persistence/trade_log.hpp"
#include "sizing/risk_engine.hpp"
#include "sizing/symbol_mapper.hpp"

namespace {

using korvane::Json;

// A scratch home and resource directory for one benchmark, removed afterwards.
struct Scratch {
  Scratch() {
    // The steady clock's tick count gives each benchmark in one run its own folder name, so no
    // leftover folder is reused.
    path = std::filesystem::temp_directory_path() /
           ("korvane-bench-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(path / "symbol_maps");
    // Three mappings under a header row; EURUSD is one of them, and the cache-hit benchmark looks
    // it up.
    std::ofstream(path / "symbol_maps" / "default.csv")
        << "tv_symbol,broker_symbol\nEURUSD,EURUSD.m\nBTCUSDT,BTCUSD\nNAS100USD,NAS100\n";
  }
  ~Scratch() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

void BM_CalculateLotRiskPercent(benchmark::State& state) {
  Json cfg = korvane::default_settings_record();
  cfg["lot_mode"] = "risk_percent";
  cfg["lot_value"] = 1.0;
  cfg["max_daily_loss"] = 500.0;
  cfg["prop_max_total_loss"] = 5000.0;
  const Json figures = {{"balance", 100000.0},
                        {"equity", 100250.0},
                        {"daily_pnl_today", -120.0},
                        {"tick_size", 0.00001},
                        {"tick_value", 1.0},
                        {"consecutive_losses", 1},
                        {"account_server", "Broker-Live"}};
  // Converted once, so the loop times calculate_lot alone.
  auto settings = korvane::TerminalSettings::from_record(cfg);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        korvane::risk_engine::calculate_lot(settings, &figures, 0.0050, "2026-03-02"));
  }
}
BENCHMARK(BM_CalculateLotRiskPercent);

void BM_TranslateCacheHit(benchmark::State& state) {
  Scratch scratch;
  korvane::ConfigStore store(scratch.path);
  korvane::SymbolMapper mapper(scratch.path, store);
  mapper.translate("EURUSD");  // fills the cache
  for (auto _ : state) benchmark::DoNotOptimize(mapper.translate("eurusd"));
}
BENCHMARK(BM_TranslateCacheHit);

// Falls through both CSV maps to the configuration's legacy map: one load of config.json.
void BM_TranslateLegacyFallThrough(benchmark::State& state) {
  Scratch scratch;
  korvane::ConfigStore store(scratch.path);
  store.prepare();
  // Writes the loaded configuration back, so config.json exists for the fall-through to read.
  store.save_config(store.load_config());
  korvane::SymbolMapper mapper(scratch.path, store);
  mapper.translate("XAUUSD", "broker.csv");
  for (auto _ : state) benchmark::DoNotOptimize(mapper.translate("xauusd", "broker.csv"));
}
BENCHMARK(BM_TranslateLegacyFallThrough);

void BM_LogEvent(benchmark::State& state) {
  Scratch scratch;
  korvane::TradeLog log(scratch.path);
  const auto fields = korvane::TradeEventFields()
                          .set_action("BUY")
                          .set_symbol("EURUSD.m")
                          .set_lot(0.25)
                          .set_sl(1.0825)
                          .set_tp(1.0950)
                          .set_account("5001234")
                          .set_success(true);
  // Each iteration appends a DISPATCH event under the scratch home.
  for (auto _ : state) log.log_event("DISPATCH", fields);
}
BENCHMARK(BM_LogEvent);

}  // namespace
