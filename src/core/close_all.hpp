#pragma once

#include <optional>
#include <string>

#include "core/connectors.hpp"
#include "core/recorders.hpp"
#include "util/json_text.hpp"

namespace korvane {

// Tells every terminal (or the one named by `only`) to close all of its positions, then
// forgets the tracked positions: every one, or with `only` that terminal's part of them. Answers
// the per-terminal results. Settings, sizing and translation play no part, so closing works while
// the configuration cannot be used, and a disabled terminal is closed too.
[[nodiscard]] Json execute_close_all(const Connectors& connectors, PositionBook& positions,
                                     const std::optional<std::string>& only);

// The instruction that closes every position of a terminal.
Json close_all_signal();

}  // namespace korvane
