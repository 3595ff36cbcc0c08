/*
 * Makes a fresh Ed25519 key pair with libgcrypt in the constructor and signs update manifests with
 * it. Keys and signatures pass as libgcrypt S-expressions, and token pulls the data that follows a
 * named token. sign returns r then s, each padded to 32 bytes, giving 64 bytes. manifest_file
 * builds the JSON fields, and signed_manifest pairs the exact signed text with the base64
 * signature.
 */
#pragma once

#include <gcrypt.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shell/update_manifest.hpp"
#include "util/base64.hpp"
#include "util/json_text.hpp"

namespace korvane::testing_support {

// A throw-away Ed25519 key pair made with libgcrypt; signs update manifests.
class Ed25519Signer {
 public:
  Ed25519Signer() {
    // libgcrypt has to be initialised by a version check before other calls are made.
    gcry_check_version(nullptr);
    gcry_sexp_t parameters = nullptr;
    gcry_sexp_build(&parameters, nullptr, "(genkey (ecc (curve Ed25519) (flags eddsa)))");
    if (gcry_pk_genkey(&pair_, parameters) != 0) throw std::runtime_error("genkey");
    gcry_sexp_release(parameters);
    const std::string q = token(pair_, "q");
    // The public point q is read from the key pair. Only its last 32 bytes are kept, dropping any
    // bytes ahead of the point.
    std::copy(q.end() - 32, q.end(), public_key_.begin());
  }
  ~Ed25519Signer() { gcry_sexp_release(pair_); }
  Ed25519Signer(const Ed25519Signer&) = delete;
  Ed25519Signer& operator=(const Ed25519Signer&) = delete;

  [[nodiscard]] const shell::UpdatePublicKey& public_key() const { return public_key_; }

  // The 64-byte signature of `message`.
  [[nodiscard]] std::string sign(std::string_view message) const {
    gcry_sexp_t data = nullptr, signature = nullptr;
    gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                    static_cast<int>(message.size()), message.data());
    // The signature uses the private-key part of the pair, which is released once signing is done.
    gcry_sexp_t secret = gcry_sexp_find_token(pair_, "private-key", 0);
    if (gcry_pk_sign(&signature, data, secret) != 0) throw std::runtime_error("sign");
    // r or s can come back shorter than 32 bytes. padded left-fills with zero bytes, so a 31-byte
    // r becomes 32 and the signature stays 64 bytes.
    std::string result = padded(token(signature, "r")) + padded(token(signature, "s"));
    gcry_sexp_release(secret);
    gcry_sexp_release(data);
    gcry_sexp_release(signature);
    return result;
  }

  // A manifest file for `package` announcing `version`, signed at `signed_at` and valid for
  // `valid_seconds`; `extra` members join the signed text.
  [[nodiscard]] std::string manifest_file(const std::string& version, std::string_view package,
                                          std::int64_t signed_at = 1'700'000'000,
                                          std::int64_t valid_seconds = std::int64_t{7} * 24 * 3600,
                                          const Json& extra = Json::object()) const {
    // expires is signed_at plus valid_seconds. With the defaults that is 1'700'000'000 + 604'800 =
    // 1'700'604'800.
    Json fields = {{"version", version},
                   {"sha256", shell::sha256_hex(package)},
                   {"size", package.size()},
                   {"signed_at", signed_at},
                   {"expires", signed_at + valid_seconds}};
    // Members of extra with a name already present replace the generated value, so a test can
    // plant a wrong size or version.
    fields.update(extra);
    return signed_manifest(fields.dump());
  }

  // A manifest file whose signed part is exactly `signed_text`.
  [[nodiscard]] std::string signed_manifest(const std::string& signed_text) const {
    // The signature covers this exact string, so a verifier has to check the text as stored rather
    // than a re-serialised copy.
    return Json{{"signed", signed_text}, {"signature", base64::encode(sign(signed_text))}}.dump();
  }

 private:
  static std::string token(gcry_sexp_t list, const char* name) {
    gcry_sexp_t found = gcry_sexp_find_token(list, name, 0);
    // A missing token throws with the token's name as its message.
    if (!found) throw std::runtime_error(name);
    std::size_t length = 0;
    // Element 1 of the found list is the data that follows the token's name.
    const char* data = gcry_sexp_nth_data(found, 1, &length);
    std::string value(data, length);
    gcry_sexp_release(found);
    return value;
  }
  static std::string padded(std::string half) {
    if (half.size() < 32) half.insert(0, 32 - half.size(), '\0');
    return half;
  }

  // Owned by the signer and released in the destructor. Copying is deleted so the pair is never
  // released twice.
  gcry_sexp_t pair_ = nullptr;
  shell::UpdatePublicKey public_key_{};
};

}  // namespace korvane::testing_support
