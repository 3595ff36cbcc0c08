/*
 * Times the decoding of TradingView chart frames with Google Benchmark, once by parsing alone and
 * once through a TvDecoder, each at 1 and 20 frames per payload. Each benchmark reports bytes and
 * frames per second.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "tradingview/tv_decoder.hpp"
#include "tradingview/tv_frames.hpp"

namespace {

using korvane::tradingview::FrameDirection;

// A received payload as the chart streams it: quote frames and a heartbeat.
std::string quote_payload(int frames) {
  std::string payload;
  for (int i = 0; i < frames; ++i) {
    // Every tenth frame (i % 10 == 9) is a heartbeat: 20 frames give heartbeats at i = 9 and 19,
    // and 18 quote frames.
    const std::string content =
        i % 10 == 9
            ? "~h~" + std::to_string(i)
            : R"({"m":"qsd","p":["qs_Xb3kLq9d",{"n":"BINANCE:BTCUSDT","s":"ok","v":{"lp":)" +
                  std::to_string(95000 + i) +
                  R"(.5,"ch":120.5,"chp":0.13,"volume":18234.5,"bid":95000.0,"ask":95001.0}}]})";
    // Each frame is written as ~m~, the content's byte length, ~m~, then the content.
    payload += "~m~" + std::to_string(content.size()) + "~m~" + content;
  }
  return payload;
}

void BM_ParseTvMessages(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const auto payload = quote_payload(frames);
  for (auto _ : state) benchmark::DoNotOptimize(korvane::tradingview::parse_tv_messages(payload));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_ParseTvMessages)->Arg(1)->Arg(20);

// Parsing, dispatch and the price map: what the session's thread spends on a received payload.
void BM_DecodeQuotePayload(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const auto payload = quote_payload(frames);
  korvane::tradingview::TvDecoder decoder;
  // One decoder serves all iterations, so any state it keeps carries over between payloads.
  for (auto _ : state) decoder.websocket_payload(payload, FrameDirection::received);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_DecodeQuotePayload)->Arg(1)->Arg(20);

}  // namespace
