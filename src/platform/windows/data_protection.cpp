// The Windows half of platform/data_protection.h: DPAPI for the current user. The system
// keeps the key with the user's profile, so there is no key file of our own.
#include "platform/data_protection.h"

#include <windows.h>
#include <dpapi.h>

#include <cstdint>

namespace tarvel::platform {
namespace {

// Mixed into every blob, so a blob of another program of the same user does not open here.
constexpr std::string_view kEntropy = "tarvel module token";

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                      static_cast<unsigned char>(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i < in.size()) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool unbase64(std::string_view in, std::string& out) {
  if (in.size() % 4) return false;
  std::uint32_t v = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    int d;
    if (c == '=') {
      if (i + 2 < in.size()) return false;
      ++pad;
      d = 0;
    } else {
      if (pad) return false;
      const char* p = std::char_traits<char>::find(kB64, 64, c);
      if (!p) return false;
      d = static_cast<int>(p - kB64);
    }
    v = (v << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits == 24) {
      out += static_cast<char>(v >> 16);
      out += static_cast<char>((v >> 8) & 0xff);
      out += static_cast<char>(v & 0xff);
      v = 0;
      bits = 0;
    }
  }
  out.resize(out.size() - pad);
  return true;
}

DATA_BLOB blob_of(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

}  // namespace

Result<std::string> protection_key_path() { return fail("the system keeps the token key on Windows"); }

bool is_protected_token(std::string_view stored) { return stored.substr(0, kProtectedPrefix.size()) == kProtectedPrefix; }

Result<std::string> protect_token(std::string_view plain) {
  DATA_BLOB in = blob_of(plain);
  DATA_BLOB entropy = blob_of(kEntropy);
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail("the token could not be protected");
  std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return std::string(kProtectedPrefix) + base64(sealed);
}

Result<std::string> unprotect_token(std::string_view stored) {
  if (!is_protected_token(stored)) return std::string(stored);
  const std::string unreadable = "the module's token cannot be unprotected for this user";
  std::string sealed;
  if (!unbase64(stored.substr(kProtectedPrefix.size()), sealed) || sealed.empty()) return fail(unreadable);
  DATA_BLOB in = blob_of(sealed);
  DATA_BLOB entropy = blob_of(kEntropy);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail(unreadable);
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return plain;
}

}  // namespace tarvel::platform
