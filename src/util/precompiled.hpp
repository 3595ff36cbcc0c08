#pragma once
// Precompiled into every library and program of our own (see cmake/korvane_library.cmake):
// the headers nearly every file reads. Each file still includes what it uses; this only saves
// parsing them again.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
