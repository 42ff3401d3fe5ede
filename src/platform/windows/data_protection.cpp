// The Windows half of platform/data_protection.h: DPAPI for the current user. The system
// keeps the key with the user's profile, so there is no key file of our own.
#include "platform/data_protection.h"
#include "support/base64.h"

#include <windows.h>
#include <dpapi.h>

#include <cstdint>

namespace tarvel::platform {
namespace {

// Mixed into every blob, so a blob of another program of the same user does not open here.
constexpr std::string_view kEntropy = "tarvel module token";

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
  return std::string(kProtectedPrefix) + support::base64_encode(sealed);
}

Result<std::string> unprotect_token(std::string_view stored) {
  if (!is_protected_token(stored)) return std::string(stored);
  const std::string unreadable = "the module's token cannot be unprotected for this user";
  std::string sealed;
  if (!support::base64_decode(stored.substr(kProtectedPrefix.size()), sealed) || sealed.empty()) return fail(unreadable);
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
