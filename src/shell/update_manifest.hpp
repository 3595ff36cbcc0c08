#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::shell {

// Why an update package was refused (signature, version, hash, size, a bad member).
class UpdateRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using UpdatePublicKey = std::array<std::uint8_t, 32>;  // a raw Ed25519 public key

// The public key updates are verified against, built into the program; nullopt when the
// build carries none (updates are then refused).
[[nodiscard]] std::optional<UpdatePublicKey> built_in_update_public_key();

// A public key from its 64 hexadecimal digits; nullopt for any other text.
[[nodiscard]] std::optional<UpdatePublicKey> parse_update_public_key(std::string_view hex);

// A signed manifest whose validity has passed: refused like any other, but told apart so that
// it is logged as a WARNING (a stale cache or a held-back server, not an attack).
class ManifestExpired : public UpdateRefused {
 public:
  using UpdateRefused::UpdateRefused;
};

// What the signed manifest promises about one package.
struct UpdateManifest {
  std::string version;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
  std::int64_t signed_at = 0;   // seconds since 1970 (UTC)
  std::int64_t expires = 0;     // seconds since 1970 (UTC), at most 30 days after signed_at
  std::string minimum_version;  // "": none; a running version below it must update
};

// The longest a signed manifest may be valid: a server or cache that keeps serving an old one
// holds users back for at most this long.
inline constexpr std::int64_t kMaxManifestValiditySeconds = std::int64_t{30} * 24 * 60 * 60;

// Checks the manifest's validity at `now` (seconds since 1970): `expires` after `signed_at` and at
// most 30 days later, and not yet passed. Throws UpdateRefused, ManifestExpired once it passed.
void check_manifest_times(const UpdateManifest& manifest, std::int64_t now);

// Reads a manifest file, {"signed": "<manifest JSON text>", "signature": "<Base64 of 64 bytes>"},
// and checks the Ed25519 signature over the exact bytes of "signed" before reading them. The
// signed text holds version, sha256, size, signed_at and expires, and may hold minimum_version.
// Throws UpdateRefused (the times are checked apart, by check_manifest_times).
UpdateManifest verify_manifest(std::string_view manifest_file, const UpdatePublicKey& key);

// Checks the package's size and SHA-256 against the manifest. Throws UpdateRefused.
void verify_package(const UpdateManifest& manifest, std::string_view package);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace korvane::shell
