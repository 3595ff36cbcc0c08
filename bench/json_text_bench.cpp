/*
 * Times three renderings of the json_text utility with Google Benchmark: the signal-file text and
 * the stream line of one fixed BUY signal, and one real number; DoNotOptimize keeps each result
 * from being discarded.
 */
#include <benchmark/benchmark.h>

#include "util/json_text.hpp"

namespace {

korvane::Json sample_signal() {
  return korvane::Json{{"action", "BUY"},   {"symbol", "BTCUSD"},     {"lot", 0.1},
                       {"sl", 95000.0},     {"tp", 100000.0},         {"sl_dist", 500.0},
                       {"tp_dist", 4500.0}, {"timestamp", 1741080000}};
}

void BM_SignalFileText(benchmark::State& state) {
  // Built once before the loop, so only the rendering is timed.
  const auto signal = sample_signal();
  for (auto _ : state) benchmark::DoNotOptimize(korvane::json_text::signal_file_text(signal));
}
BENCHMARK(BM_SignalFileText);

void BM_StreamLine(benchmark::State& state) {
  const auto signal = sample_signal();
  for (auto _ : state) benchmark::DoNotOptimize(korvane::json_text::line(signal));
}
BENCHMARK(BM_StreamLine);

void BM_Real(benchmark::State& state) {
  double v = 95000.125;
  for (auto _ : state) benchmark::DoNotOptimize(korvane::json_text::real(v));
}
BENCHMARK(BM_Real);

}  // namespace
