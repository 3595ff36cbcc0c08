#include <gtest/gtest.h>

#include <filesystem>

#include "platform/paths.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Keep the per-user secret key of the tests away from the real one.
  const auto xdg = std::filesystem::temp_directory_path() / "korvane-unit-xdg";
  std::filesystem::create_directories(xdg);
  korvane::platform::set_environment("XDG_CONFIG_HOME", xdg.string());
  return RUN_ALL_TESTS();
}
