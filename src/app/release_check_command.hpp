#pragma once

#include <string>

#include "app/options.hpp"

namespace korvane {

// --check-release RECORD MANIFEST PACKAGE: prints "ok" and answers 0 when this program would
// install the release, else prints why not and answers 1.
int run_release_check(const Options& options, const std::string& version);

}  // namespace korvane
