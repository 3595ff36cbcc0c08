#pragma once

#include <string>

#include "util/json_text.hpp"

namespace korvane::model {

// One terminal's outcome of a fan-out or close-all: terminal, status, then reason or lot.
inline Json dispatch_result(const std::string& terminal, const std::string& status,
                            const Json& lot) {
  return Json{{"terminal", terminal}, {"status", status}, {"lot", lot}};
}

inline Json dispatch_skipped(const std::string& terminal, const std::string& reason) {
  return Json{{"terminal", terminal}, {"status", "skipped"}, {"reason", reason}};
}

inline Json dispatch_blocked(const std::string& terminal) {
  return Json{{"terminal", terminal}, {"status", "blocked"}, {"reason", "daily_loss_limit"}};
}

// Close-all outcomes carry no lot.
inline Json close_result(const std::string& terminal, bool closed) {
  return Json{{"terminal", terminal}, {"status", closed ? "closed" : "error"}};
}

}  // namespace korvane::model
