/*
 * Verifies a signed update manifest and the package it describes, using libgcrypt for Ed25519 and
 * SHA-256. verify_manifest reads the outer JSON and checks the Ed25519 signature over the exact
 * bytes of the "signed" string. Only after that check passes does it parse that string into an
 * UpdateManifest. The caller then passes the result to check_manifest_times with the current time
 * and to verify_package with the downloaded bytes. Both functions that call libgcrypt run
 * init_gcrypt first, and refusals are thrown as UpdateRefused, or as ManifestExpired for a lapsed
 * manifest.
 */
#include "shell/update_manifest.hpp"

#include <gcrypt.h>

#include <mutex>

#include "util/base64.hpp"
#include "util/json_text.hpp"

namespace korvane::shell {
namespace {

// Runs the libgcrypt setup at most once per process through call_once, so two threads that verify
// at the same moment do not both initialise the library.
void init_gcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    // The credential sealing may have set the library up already.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) != 0) return;
    // Secure memory is turned off and initialisation is marked finished only when nothing else
    // finished it, so an earlier setup keeps its own settings.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// Owns one libgcrypt S-expression.
class Sexp {
 public:
  Sexp() = default;
  // Releases the held S-expression on every way out of ed25519_signature_holds, including the
  // early false after a build that failed.
  ~Sexp() { gcry_sexp_release(value_); }
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  // For gcry_sexp_build to fill; use it once, on an empty Sexp, because a value it overwrites is
  // not released.
  gcry_sexp_t* out() { return &value_; }
  gcry_sexp_t get() const { return value_; }

 private:
  gcry_sexp_t value_ = nullptr;
};

// Accepts digits in either case and returns -1 for any other character, which
// parse_update_public_key turns into nullopt.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True only when all three S-expressions build and gcry_pk_verify returns 0. The signature's first
// 32 bytes become r and the next 32 become s, so the caller must pass at least 64 bytes;
// verify_manifest checks for exactly 64. The message goes in raw and is not hashed here.
bool ed25519_signature_holds(std::string_view message, std::string_view signature,
                             const UpdatePublicKey& key) {
  init_gcrypt();
  Sexp public_key, signature_value, data;
  const int sig_half = 32;
  if (gcry_sexp_build(public_key.out(), nullptr,
                      "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(key.size()), key.data()) != 0 ||
      gcry_sexp_build(signature_value.out(), nullptr, "(sig-val (eddsa (r %b) (s %b)))", sig_half,
                      signature.data(), sig_half, signature.data() + sig_half) != 0 ||
      gcry_sexp_build(data.out(), nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return false;
  }
  return gcry_pk_verify(signature_value.get(), data.get(), public_key.get()) == 0;
}

// The manifest's JSON, or null for text that does not parse (refused by the caller).
Json parsed_or_null(std::string_view text) {
  try {
    return json_text::parse_input(text);
  } catch (const json_text::InvalidJson&) {
    // A default Json is null, so the caller's is_object test refuses unparsable text just as it
    // refuses well-formed JSON that is not an object.
    return Json();
  }
}

}  // namespace

// Reads two digits per byte, high digit first: "0a" gives 0*16+10 = 10, and "Ff" gives 15*16+15 =
// 255. Any length other than 64, or any non-hex character, gives nullopt.
std::optional<UpdatePublicKey> parse_update_public_key(std::string_view hex) {
  UpdatePublicKey key{};
  if (hex.size() != key.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = hex_digit(hex[2 * i]);
    const int low = hex_digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return key;
}

UpdateManifest verify_manifest(std::string_view manifest_file, const UpdatePublicKey& key) {
  // libgcrypt aborts on EdDSA messages of 64 KiB and more; a manifest is a few hundred bytes.
  constexpr std::size_t kMaxManifest = std::size_t{16} * 1024;
  // The size is tested before parsing, so an oversized file costs neither a JSON parse nor a
  // signature check. A file of exactly 16384 bytes still passes.
  if (manifest_file.size() > kMaxManifest) throw UpdateRefused("manifesto grande demais");
  const Json outer = parsed_or_null(manifest_file);
  if (!outer.is_object() || !outer.contains("signed") || !outer["signed"].is_string() ||
      !outer.contains("signature") || !outer["signature"].is_string()) {
    throw UpdateRefused(R"(manifesto sem as partes "signed" e "signature")");
  }
  const std::string signed_text = outer["signed"].get<std::string>();
  const auto signature = base64::decode(outer["signature"].get<std::string>());
  // The Base64 must decode to exactly 64 bytes, because ed25519_signature_holds splits it into two
  // halves of 32 without checking the length.
  if (!signature || signature->size() != 64 ||
      !ed25519_signature_holds(signed_text, *signature, key)) {
    throw UpdateRefused("assinatura do manifesto inválida");
  }

  // The inner text is parsed only after its signature has held. Text that is not JSON becomes null
  // and fails the is_object test below.
  const Json inner = parsed_or_null(signed_text);
  // has(name, kind) is true only when the member exists and the given Json type predicate, passed
  // as a const noexcept member-function pointer, holds for it.
  const auto has = [&inner](const char* name, bool (Json::*is_kind)() const noexcept) {
    return inner.contains(name) && (inner[name].*is_kind)();
  };
  // size must be an unsigned integer, so a negative or fractional size is refused rather than
  // converted.
  if (!inner.is_object() || !has("version", &Json::is_string) || !has("sha256", &Json::is_string) ||
      !has("size", &Json::is_number_unsigned)) {
    throw UpdateRefused("manifesto assinado sem version, sha256 e size");
  }
  if (!has("signed_at", &Json::is_number_integer) || !has("expires", &Json::is_number_integer)) {
    throw UpdateRefused("manifesto assinado sem signed_at e expires");
  }
  if (inner.contains("minimum_version") && !inner["minimum_version"].is_string()) {
    throw UpdateRefused("minimum_version do manifesto não é texto");
  }
  // minimum_version is optional; when absent, value() gives an empty string, which means there is
  // no minimum.
  UpdateManifest manifest{.version = inner["version"].get<std::string>(),
                          .sha256 = inner["sha256"].get<std::string>(),
                          .size = inner["size"].get<std::uint64_t>(),
                          .signed_at = inner["signed_at"].get<std::int64_t>(),
                          .expires = inner["expires"].get<std::int64_t>(),
                          .minimum_version = inner.value("minimum_version", std::string())};
  // Upper-case digits are folded to lower case before the check, so the stored hash compares equal
  // with sha256_hex, which writes only lower case.
  for (char& c : manifest.sha256) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  if (manifest.sha256.size() != 64 ||
      manifest.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
    throw UpdateRefused("sha256 do manifesto ilegível");
  }
  return manifest;
}

// The span is checked first. With signed_at 0, expires 2592000 passes and 2592001 is refused as
// UpdateRefused. Only a manifest whose span is within bounds can then raise ManifestExpired.
void check_manifest_times(const UpdateManifest& manifest, std::int64_t now) {
  if (manifest.expires <= manifest.signed_at ||
      manifest.expires - manifest.signed_at > kMaxManifestValiditySeconds) {
    throw UpdateRefused("validade do manifesto fora de 30 dias");
  }
  // Expiry is inclusive: now equal to expires is already expired. The hours count whole hours
  // past, truncated, so being 7199 s late reports 1 h.
  if (now >= manifest.expires) {
    throw ManifestExpired("manifesto da versão " + manifest.version + " expirou há " +
                          std::to_string((now - manifest.expires) / 3600) + " h");
  }
}

void verify_package(const UpdateManifest& manifest, std::string_view package) {
  // The size is compared before hashing, so a package of the wrong length is refused without being
  // hashed.
  if (package.size() != manifest.size) {
    throw UpdateRefused("o pacote tem " + std::to_string(package.size()) + " bytes, o manifesto " +
                        std::to_string(manifest.size));
  }
  if (sha256_hex(package) != manifest.sha256) {
    throw UpdateRefused("SHA-256 do pacote difere do manifesto");
  }
}

// Each digest byte becomes two digits, high nibble first: byte 0xA7 gives "a7". The 32 bytes give
// the 64 characters reserved.
std::string sha256_hex(std::string_view bytes) {
  init_gcrypt();
  unsigned char digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, bytes.data(), bytes.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (const unsigned char b : digest) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0F]);
  }
  return hex;
}

}  // namespace korvane::shell
