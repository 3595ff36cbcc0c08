#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/update_manifest.hpp"

namespace korvane::shell {

// What a release publishes: the version record, the signed manifest and the package.
struct ReleaseFiles {
  std::string record;
  std::string manifest;
  std::string package;
};

// Whether a program of `version` that trusts `key` would install this release, by the update
// check's own rules: a record that names the package and its manifest over HTTPS, the manifest's
// signature, validity at `now`, version (the program's own) and the package's hash, size and
// member names; the package is unpacked into `scratch` (removed again) and must hold
// Korvane.exe, which the install script starts. Returns "" when it would, otherwise why not.
[[nodiscard]] std::string release_refusal(const ReleaseFiles& files, std::string_view version,
                                          const std::optional<UpdatePublicKey>& key,
                                          std::int64_t now, const std::filesystem::path& scratch);

}  // namespace korvane::shell
