/*
 * Checks that py_format follows Python's %-formatting. Floats print their shortest form with a
 * trailing .0 or an exponent, bools print True, and %d truncates 3.9 to 3. %.2f rounds the exact
 * binary value half to even, so 0.125 gives 0.12 and 0.375 gives 0.38.
 */
#include "util/py_format.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(PyFormat, Conversions) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {py_format("%s", 95000.0), "95000.0"},
      {py_format("%s", 0), "0"},
      {py_format("%s", 1e-05), "1e-05"},
      {py_format("%s", true), "True"},
      {py_format("%s", "texto ç"), "texto ç"},
      {py_format("%s", Json(0.5)), "0.5"},
      {py_format("%s", Json(7)), "7"},
      {py_format("%d", 3.9), "3"},
      {py_format("%d ativa(s)", 2), "2 ativa(s)"},
      {py_format("lot=%.2f", 0.125), "lot=0.12"},
      {py_format("lot=%.2f", 0.375), "lot=0.38"},
      {py_format("lot=%.2f", 1), "lot=1.00"},
      {py_format("%f", 1.5), "1.500000"},
      {py_format("100%% %s", "ok"), "100% ok"},
      {py_format("[%5s|%-5s|%05d]", "a", "b", 42), "[    a|b    |00042]"},
      {py_format("missing %s and %s", "one"), "missing one and "},
      {py_format("ticket=%s", ""), "ticket="},
  };
  // A missing argument prints as nothing rather than failing, as the "missing" case shows.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace korvane
