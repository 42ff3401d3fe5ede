#pragma once
// UTF-8 checks shared by every reader of outside bytes.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvel::support {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view bytes);

// Bytes to text, each maximal ill-formed subsequence becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends one code point (below U+110000) as UTF-8.
void push_utf8(std::string& out, std::uint32_t cp);

// A text in quotation marks with the escapes failure texts use for it: \" \\ \n \r \t \0,
// and \u{hex} for control and invisible characters. The input must be valid UTF-8.
void write_debug_quoted(std::string& out, std::string_view text);
// The same for any bytes; ill-formed UTF-8 becomes U+FFFD first.
std::string debug_quoted(std::string_view bytes);
// The same escapes without the quotation marks, a quotation mark staying as it is: keeps a
// name from outside on one line of a message, readable and whole.
std::string debug_escaped_text(std::string_view bytes);

}  // namespace tarvel::support
