// The EA's heartbeat file: any content gives a liveness verdict and, where readable, account
// figures, never a crash.
#include "fuzz_support.hpp"
#include "mt5/mt5_exchange.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  static const auto files = fuzz::work_dir() / "heartbeat";
  static mt5::Mt5Exchange exchange;
  static const bool made = std::filesystem::create_directories(files);
  (void)made;
  testing_support::write_file(files / mt5::kHeartbeatFile, fuzz::text_of(data, size));
  const mt5::HeartbeatCheck check = exchange.check_heartbeat(files);
  if (check.account_info) {
    if (!check.account_info->is_object()) fuzz::finding("account figures that are no object");
    (void)json_text::http_answer(*check.account_info);
  }
  return 0;
}
