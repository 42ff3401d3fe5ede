// The POSIX half of platform/data_protection.h: AES-256-GCM under a key file of our own.
#include "platform/data_protection.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/os/folders.h"
#include "support/base64.h"

namespace tarvel::platform {
namespace {

constexpr std::size_t kKeySize = 32;
// The usual GCM nonce length. A fresh random one is drawn for every token.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Authenticated but not encrypted. Both protect and unprotect feed this same text, so changing it
// leaves every stored token unreadable.
constexpr std::string_view kAad = "tarvel module token";
using Key = std::array<unsigned char, kKeySize>;

Result<Key> read_key(const std::string& path) {
  auto file = File::open_read(path);
  if (!file) return fail(file.error());
  Key key;
  auto n = file->read_some(key.data(), key.size());
  char extra;
  // Starts at zero so the check below holds only when the first read filled the key and the extra
  // one-byte read found nothing.
  Result<std::size_t> more = std::size_t{0};
  if (n && *n == kKeySize) more = file->read_some(&extra, 1);
  // A key file is accepted only at exactly 32 bytes: a short file or any byte past the key counts
  // as damaged.
  if (!n || *n != kKeySize || !more || *more != 0) return fail("the token key file " + path + " is damaged");
  return key;
}

// The key, made when there is none. Made under a temporary name and linked into place, so
// two processes that race both end up with the one key that won.
Result<Key> load_or_create_key() {
  auto path = protection_key_path();
  if (!path) return fail(path.error());
  struct stat st;
  // An existing key file is always read, never replaced. Any stat failure other than a missing
  // file fails rather than writing a new key.
  if (::stat(path->c_str(), &st) == 0) return read_key(*path);
  if (errno != ENOENT) return fail(last_os_error());

  if (auto r = create_folders(std::filesystem::path(*path).parent_path()); !r) return fail(r.error());
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return fail("no random bytes for the token key");
  // The process id keeps two racing processes from writing the same temporary file.
  const std::string tmp = *path + "." + std::to_string(getpid()) + ".new";
  auto file = File::create(tmp, 0600);
  if (!file) return fail(file.error());
  auto written = file->write_all(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (written) written = file->sync();
  // Assigning an empty File closes the temporary file before it is unlinked or linked.
  file = File();
  if (!written) {
    ::unlink(tmp.c_str());
    return fail(written.error());
  }
  int rc = ::link(tmp.c_str(), path->c_str());
  // Saved at once, because the unlink below may change errno.
  int lerr = errno;
  ::unlink(tmp.c_str());
  // EEXIST means another process linked its key first. Ours is dropped, and the winner's is read
  // below.
  if (rc != 0 && lerr != EEXIST) return fail(os_error_text(lerr));
  return read_key(*path);
}

// Frees the cipher context on every return path, failures included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

Result<std::string> protection_key_path() {
  auto folder = data_folder();
  if (!folder) return fail(folder.error());
  std::string p = folder->string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // For a data folder of "/a/b/" the key is "/a/b.key", beside the folder rather than in it. A
  // lone "/" keeps its slash.
  return p + ".key";
}

// substr clamps to the string, so a shorter text compares unequal rather than throwing.
bool is_protected_token(std::string_view stored) { return stored.substr(0, kProtectedPrefix.size()) == kProtectedPrefix; }

Result<std::string> protect_token(std::string_view plain) {
  auto key = load_or_create_key();
  if (!key) return fail(key.error());
  std::array<unsigned char, kNonceSize> nonce;
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return fail("no random bytes for the token");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string sealed(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  // Layout: nonce (12 bytes), ciphertext (the plaintext's length), tag (16 bytes). A 5-byte token
  // makes 33 bytes before base64.
  sealed.resize(kNonceSize + plain.size() + kTagSize);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data()) + kNonceSize;
  int len = 0, fin = 0;
  // The order matters: key and nonce, then the AAD with a null output, then the text, then Final,
  // and only after Final the tag.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + plain.size()) != 1)
    return fail("the token could not be protected");
  // The prefix is what is_protected_token looks for.
  return std::string(kProtectedPrefix) + support::base64_encode(sealed);
}

Result<std::string> unprotect_token(std::string_view stored) {
  // A value without the prefix is taken as a plain token and returned unchanged.
  if (!is_protected_token(stored)) return std::string(stored);
  const std::string unreadable = "the module's token cannot be unprotected for this user";
  std::string sealed;
  // Fewer than 28 bytes cannot hold both a nonce and a tag.
  if (!support::base64_decode(stored.substr(kProtectedPrefix.size()), sealed) || sealed.size() < kNonceSize + kTagSize)
    return fail(unreadable);
  auto path = protection_key_path();
  if (!path) return fail(path.error());
  // read_key rather than load_or_create_key: unprotecting never makes a key, and a missing one
  // reads as unreadable.
  auto key = read_key(*path);
  if (!key) return fail(unreadable);
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  std::size_t text_len = sealed.size() - kNonceSize - kTagSize;
  std::string plain(text_len, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  unsigned char tag[kTagSize];
  std::copy(in + kNonceSize + text_len, in + sealed.size(), tag);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), in) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                        static_cast<int>(kAad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, in + kNonceSize,
                        static_cast<int>(text_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1)
    return fail(unreadable);
  return plain;
}

}  // namespace tarvel::platform
