// Credentials at rest off Windows: AES-256-GCM with a random per-user key kept in
// $XDG_CONFIG_HOME/korvane/secret.key (else ~/.config/korvane/secret.key), mode 0600.
#include <fcntl.h>
#include <gcrypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/paths.hpp"
#include "platform/secrets.hpp"
#include "util/base64.hpp"

namespace korvane::platform {
namespace {

// Prefix of every sealed text; unprotect_secret refuses any text without it.
constexpr std::string_view kMarker = "seal:v1:";
// Sizes in bytes of the AES-256 key, the GCM nonce and the GCM tag.
constexpr std::size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;

void init_gcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    // Initialization must be marked finished before any cipher or random call of libgcrypt;
    // call_once runs these steps a single time across threads.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// An empty path, when neither XDG_CONFIG_HOME nor HOME is set and non-empty, makes user_key return
// no key.
std::filesystem::path key_file() {
  std::filesystem::path base;
  if (auto xdg = environment("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else if (auto home = environment("HOME"); home && !home->empty()) {
    base = std::filesystem::path(*home) / ".config";
  } else {
    return {};
  }
  return base / "korvane" / "secret.key";
}

// True only when one read yields exactly 32 bytes; a shorter file counts as having no key.
bool read_key(const std::filesystem::path& path, std::string& key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  key.assign(kKeySize, '\0');
  const auto n = ::read(fd, key.data(), kKeySize);
  ::close(fd);
  return n == static_cast<ssize_t>(kKeySize);
}

// The user's key; created on first use when `create` is set. Empty when unavailable.
std::string user_key(bool create) {
  // The mutex keeps threads of this process from racing to create the key; the O_EXCL open below
  // covers other processes.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const auto path = key_file();
  if (path.empty()) return {};
  std::string key;
  if (read_key(path, key)) return key;
  if (!create) return {};
  std::error_code ec;
  // Errors here are ignored: a missing directory makes the open below fail, and that failure is
  // the one reported.
  std::filesystem::create_directories(path.parent_path(), ec);
  ::chmod(path.parent_path().c_str(), 0700);
  key.assign(kKeySize, '\0');
  gcry_randomize(key.data(), kKeySize, GCRY_VERY_STRONG_RANDOM);
  // O_EXCL lets only one creator write the file, so no process's key overwrites another's; mode
  // 0600 keeps it private to the owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Another process made it first: use theirs.
    return read_key(path, key) ? key : std::string{};
  }
  const bool ok = ::write(fd, key.data(), kKeySize) == static_cast<ssize_t>(kKeySize);
  ::close(fd);
  return ok ? key : std::string{};
}

struct Cipher {
  gcry_cipher_hd_t handle = nullptr;
  ~Cipher() {
    if (handle) gcry_cipher_close(handle);
  }
  bool open(const std::string& key, const char* nonce) {
    return gcry_cipher_open(&handle, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) == 0 &&
           gcry_cipher_setkey(handle, key.data(), key.size()) == 0 &&
           gcry_cipher_setiv(handle, nonce, kNonceSize) == 0;
  }
};

}  // namespace

// Also recognises the Windows marker, so a text sealed there counts as protected here even though
// unprotect_secret cannot open it.
bool is_protected_secret(std::string_view stored) {
  return stored.starts_with(kMarker) || stored.starts_with("dpapi:v1:");
}

std::optional<std::string> protect_secret(std::string_view plain) {
  init_gcrypt();
  const std::string key = user_key(true);
  if (key.empty()) return std::nullopt;
  // Layout is nonce, ciphertext of the same length as plain, then tag; a 5-byte value gives 12 + 5
  // + 16 = 33 bytes.
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  gcry_create_nonce(sealed.data(), kNonceSize);
  Cipher cipher;
  // Cipher's destructor closes the handle on every return below.
  if (!cipher.open(key, sealed.data())) return std::nullopt;
  if (gcry_cipher_encrypt(cipher.handle, sealed.data() + kNonceSize, plain.size(), plain.data(),
                          plain.size()) != 0 ||
      gcry_cipher_gettag(cipher.handle, sealed.data() + kNonceSize + plain.size(), kTagSize) != 0) {
    return std::nullopt;
  }
  // The 33-byte example encodes to 44 Base64 characters after the marker.
  return std::string(kMarker) + base64::encode(sealed);
}

std::optional<std::string> unprotect_secret(std::string_view stored) {
  if (!stored.starts_with(kMarker)) return std::nullopt;
  auto sealed = base64::decode(stored.substr(kMarker.size()));
  // Fewer than 28 bytes cannot hold a nonce and a tag.
  if (!sealed || sealed->size() < kNonceSize + kTagSize) return std::nullopt;
  init_gcrypt();
  // Opening never creates a key: a new key could not open anything sealed before.
  const std::string key = user_key(false);
  if (key.empty()) return std::nullopt;
  // Decoding the 33-byte example gives 33 - 12 - 16 = 5 bytes of plain text.
  const std::size_t length = sealed->size() - kNonceSize - kTagSize;
  Cipher cipher;
  if (!cipher.open(key, sealed->data())) return std::nullopt;
  std::string plain(length, '\0');
  if (gcry_cipher_decrypt(cipher.handle, plain.data(), length, sealed->data() + kNonceSize,
                          length) != 0 ||
      gcry_cipher_checktag(cipher.handle, sealed->data() + kNonceSize + length, kTagSize) != 0) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace korvane::platform
