#pragma once
// UTF-8 checks shared by every reader of outside bytes.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvel {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view bytes);

// Bytes to text, each maximal ill-formed subsequence becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends one code point (below U+110000) as UTF-8.
void push_utf8(std::string& out, std::uint32_t cp);

}  // namespace tarvel
