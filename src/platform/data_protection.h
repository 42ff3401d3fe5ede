#pragma once
// Per-user protection of a module's token at rest. On Linux: AES-256-GCM under a random
// 32-byte key kept in a 0600 file beside the data folder (<data folder>.key), made on the
// first protection. A protected token is "tarvel-dp1:" and base64 of nonce, text and tag.
#include <string>
#include <string_view>

#include "support/result.h"

namespace tarvel::platform {

inline constexpr std::string_view kProtectedPrefix = "tarvel-dp1:";

bool is_protected_token(std::string_view stored);
// Protects a plain token for the current user.
Result<std::string> protect_token(std::string_view plain);
// A plain token comes back unchanged; a protected one is decrypted or fails.
Result<std::string> unprotect_token(std::string_view stored);

// Where the key lives, derived from the data folder.
Result<std::string> protection_key_path();

}  // namespace tarvel::platform
