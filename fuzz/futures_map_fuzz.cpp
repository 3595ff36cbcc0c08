// futures_map.json: any file gives NT8 names for every symbol and contract mode (the map's, or
// the raw symbol's fallback), never a crash.
#include "fuzz_support.hpp"
#include "sizing/symbol_mapper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  static const auto resources = fuzz::work_dir() / "resources";
  static ConfigStore config(fuzz::work_dir() / "futures-home");
  static SymbolMapper mapper = [] {
    std::filesystem::create_directories(resources / "symbol_maps");
    config.prepare();
    return SymbolMapper(resources, config, [] { return clock::from_local(2026, 3, 15, 12); });
  }();
  testing_support::write_file(resources / "futures_map.json", fuzz::text_of(data, size));
  mapper.reload_futures_map();
  for (const char* symbol : {"ES1!", "MNQ1!", "CL", "6E1!", "", "es"}) {
    for (const char* mode : {"normal", "micro", ""}) {
      (void)mapper.translate_for_nt8(symbol, kDefaultMapFile, mode);
    }
  }
  return 0;
}
