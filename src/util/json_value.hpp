#pragma once

#include "util/json_text.hpp"

namespace korvane {

// The truth of a stored value as the dashboard and the peers mean it: false, 0, "", null and
// an empty list or object are false; everything else is true.
bool truthy(const Json& value);

}  // namespace korvane
