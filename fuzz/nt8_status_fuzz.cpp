// The NT8 strategy's answer to STATUS: any bytes give an answer object (empty when unusable),
// and from it a terminal record and account figures, never a crash.
#include "fuzz_support.hpp"
#include "nt8/nt8_manager.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  const Json answer = nt8_status_answer(fuzz::text_of(data, size));
  if (!answer.is_object()) korvane::fuzz::finding("the STATUS answer is not an object");
  const Json record = nt8_terminal_record("127.0.0.1", 9091, answer, clock::from_local(2026, 3, 2));
  (void)json_text::http_answer(record);
  (void)json_text::line(nt8_account_info(answer));
  return 0;
}
