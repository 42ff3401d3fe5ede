#pragma once
// UTF-8 checks, repair and reading shared by every reader of outside bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::support {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view bytes);

// Bytes to text, each maximal ill-formed subsequence becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// One character read from UTF-8: its code point and how many bytes it takes.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
};

// The well-formed sequence that starts at bytes[i], or none when the bytes there start none
// (a stray or cut-short sequence, an overlong form, a surrogate).
std::optional<Utf8Char> utf8_char_at(std::string_view bytes, std::size_t i);

// Unicode's White_Space property.
constexpr bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The text without the Unicode white space at either end. Bytes that are not UTF-8 are no
// white space, whatever their bits would read as.
std::string_view trim_unicode_space(std::string_view text);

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
