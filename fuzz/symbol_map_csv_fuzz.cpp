// The CSV symbol maps: any text gives a map (and a reason where it stops), never a crash;
// every key is trimmed and upper case, as the look-ups expect.
#include "fuzz_support.hpp"
#include "sizing/symbol_mapper.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  std::string error;
  const SymbolMap map = parse_symbol_map(fuzz::text_of(data, size), &error);
  for (const auto& [key, value] : map) {
    if (key != text::ascii_upper(std::string(text::trim(key))))
      fuzz::finding("a key is not trimmed upper case");
  }
  if (!error.empty() && json_text::is_utf8(fuzz::text_of(data, size)))
    fuzz::finding("UTF-8 text was refused");
  return 0;
}
