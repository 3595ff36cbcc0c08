#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "mt5/mt5_manager.hpp"
#include "persistence/config_store.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "util/json_text.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::Json;

// Scratch files beside the benchmark binary: the build disk (ext4 on the development machines),
// not a RAM-backed /tmp, so the write-back cost of an emptying open shows.
class Scratch {
 public:
  explicit Scratch(const std::string& name)
      : path_(korvane::platform::executable_dir() / ("bench-" + name)) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Scratch() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

korvane::Signal sample_signal() {
  return Json{{"action", "BUY"}, {"symbol", "EURUSD"}, {"lot", 0.1},       {"sl", 1.0812},
              {"tp", 1.0915},    {"sl_dist", 0.005},   {"tp_dist", 0.0098}};
}

// Ten terminals with live heartbeats: the process list is the machine's real one plus ten
// terminal64.exe entries, each with its data directory, origin.txt and heartbeat.
struct TenTerminals {
  Scratch scratch{"scan"};
  korvane::ConfigStore config{scratch.path() / "home"};
  std::vector<korvane::platform::ProcessEntry> terminals;
  std::unique_ptr<korvane::mt5::Mt5Manager> manager;

  TenTerminals() {
    config.prepare();
    // Each dispatch is written at once, as when the signals to one terminal come apart.
    korvane::platform::write_file_atomic(config.config_file(), R"({"mt5_signal_gap_ms": 0})");
    const auto root = scratch.path() / "Terminal";
    for (int i = 0; i < 10; ++i) {
      const auto install = scratch.path() / ("install-" + std::to_string(i));
      const auto data = root / ("DATA" + std::to_string(i));
      fs::create_directories(data / "MQL5" / "Files");
      std::ofstream(data / "origin.txt") << korvane::platform::path_utf8(install);
      std::ofstream(data / "MQL5" / "Files" / "ea_heartbeat.json") << Json{
          {"balance", 10000.0},
          {"account_login", 1000 + i},
          {"terminal_path", korvane::platform::path_utf8(install)}}.dump();
      terminals.push_back({static_cast<std::uint32_t>(50000 + i), "terminal64.exe",
                           korvane::platform::path_utf8(install / "terminal64.exe")});
    }
    korvane::mt5::Mt5Manager::SystemHooks hooks;
    hooks.list_processes = [this] {
      auto walk = korvane::platform::list_processes();
      walk.processes.insert(walk.processes.end(), terminals.begin(), terminals.end());
      return walk;
    };
    manager = std::make_unique<korvane::mt5::Mt5Manager>(
        root, [this] { return config.read_config(); }, hooks);
    manager->scan_once();  // the first pass resolves and caches the data directories
  }
};

void BM_ScanPassTenTerminals(benchmark::State& state) {
  TenTerminals setup;
  for (auto _ : state) setup.manager->scan_once();
  state.counters["terminals"] = static_cast<double>(setup.manager->get_terminals().size());
}
BENCHMARK(BM_ScanPassTenTerminals)->Unit(benchmark::kMicrosecond);

void BM_ProcessWalk(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korvane::platform::list_processes());
}
BENCHMARK(BM_ProcessWalk)->Unit(benchmark::kMicrosecond);

void BM_DispatchSignal(benchmark::State& state) {
  TenTerminals setup;
  const auto id = setup.manager->get_terminals().front()["id"].get<std::string>();
  const auto signal = sample_signal();
  for (auto _ : state) benchmark::DoNotOptimize(setup.manager->dispatch_signal(id, signal));
}
BENCHMARK(BM_DispatchSignal)->Unit(benchmark::kMicrosecond);

// The two ways to replace tv_signal.json, same text, same folder.
void BM_SignalWriteInPlace(benchmark::State& state) {
  Scratch scratch("in-place");
  const auto text = korvane::json_text::signal_file_text(sample_signal());
  const auto path = scratch.path() / "tv_signal.json";
  for (auto _ : state) korvane::platform::overwrite_in_place(path, text);
}
BENCHMARK(BM_SignalWriteInPlace)->Unit(benchmark::kMicrosecond);

void BM_SignalWriteTruncating(benchmark::State& state) {
  Scratch scratch("truncating");
  const auto text = korvane::json_text::signal_file_text(sample_signal());
  const auto path = scratch.path() / "tv_signal.json";
  for (auto _ : state) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
}
BENCHMARK(BM_SignalWriteTruncating)->Unit(benchmark::kMicrosecond);

void BM_SignalWriteRename(benchmark::State& state) {
  Scratch scratch("rename");
  const auto text = korvane::json_text::signal_file_text(sample_signal());
  const auto path = scratch.path() / "tv_signal.json";
  for (auto _ : state) korvane::platform::write_file_atomic(path, text);
}
BENCHMARK(BM_SignalWriteRename)->Unit(benchmark::kMicrosecond);

}  // namespace
