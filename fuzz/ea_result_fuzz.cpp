// The EA's result file: any content is taken once as an object or left alone, never a crash.
#include "fuzz_support.hpp"
#include "mt5/mt5_exchange.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  static const auto files = fuzz::work_dir() / "result";
  static const bool made = std::filesystem::create_directories(files);
  (void)made;
  // A new exchange each time: it remembers results it could not delete.
  mt5::Mt5Exchange exchange;
  testing_support::write_file(files / mt5::kResultFile, fuzz::text_of(data, size));
  const auto result = exchange.read_execution_results(files);
  if (result) {
    if (!result->is_object()) fuzz::finding("a result that is no object");
    (void)json_text::line(*result);
    if (std::filesystem::exists(files / mt5::kResultFile)) fuzz::finding("a taken result stayed");
  }
  std::filesystem::remove(files / mt5::kResultFile);
  return 0;
}
