/*
 * Decides a JSON value's truth by its kind: booleans as stored, numbers against zero, and strings
 * and containers by emptiness.
 */
#include "util/json_value.hpp"

namespace korvane {

bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  // Every number is compared as a double, so 0, 0.0 and -0.0 are all false.
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.is_null() && !value.empty();
}

}  // namespace korvane
