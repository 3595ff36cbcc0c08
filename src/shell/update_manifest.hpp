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

// What the signed manifest promises about one package.
struct UpdateManifest {
  std::string version;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
};

// Reads a manifest file, {"signed": "<manifest JSON text>", "signature": "<Base64 of 64 bytes>"},
// and checks the Ed25519 signature over the exact bytes of "signed" before reading them.
// Throws UpdateRefused.
UpdateManifest verify_manifest(std::string_view manifest_file, const UpdatePublicKey& key);

// Checks the package's size and SHA-256 against the manifest. Throws UpdateRefused.
void verify_package(const UpdateManifest& manifest, std::string_view package);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace korvane::shell
