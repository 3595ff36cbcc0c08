/*
 * Runs the update check on three release files the way the installed program would. It prints "ok"
 * and returns 0 when release_refusal finds nothing. Otherwise it prints the refusal and returns 1.
 */
#include "app/release_check_command.hpp"

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "platform/random.hpp"
#include "shell/release_check.hpp"

namespace korvane {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened throws, and its message becomes the refusal. Binary mode keeps
  // the bytes free of newline translation.
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int run_release_check(const Options& options, const std::string& version) {
  const auto& paths = options.release_check;
  std::string refusal;
  try {
    // paths.at throws std::out_of_range if fewer than three paths are given. The catch below turns
    // that, and any read error, into the refusal text.
    const shell::ReleaseFiles files{.record = read_all(paths.at(0)),
                                    .manifest = read_all(paths.at(1)),
                                    .package = read_all(paths.at(2))};
    // The current time in whole seconds since the Unix epoch, which release_refusal compares
    // against.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A 12-character random suffix gives each check a scratch folder name of its own under the
    // system temp folder.
    const auto scratch = std::filesystem::temp_directory_path() /
                         ("korvane-release-check-" + platform::random_token(12));
    refusal =
        shell::release_refusal(files, version, shell::built_in_update_public_key(), now, scratch);
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  if (refusal.empty()) {
    std::cout << "ok" << std::endl;
    return 0;
  }
  std::cout << refusal << std::endl;
  return 1;
}

}  // namespace korvane
