#pragma once
// Case rules of ASCII letters only, for names and protocol words that systems and peers compare
// without regard to case: every other byte, UTF-8 included, compares as it is.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvel::support {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline void lower_ascii_in_place(std::string& text) {
  for (char& c : text) c = ascii_lower(c);
}

inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  lower_ascii_in_place(out);
  return out;
}

constexpr bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  return true;
}

constexpr bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ascii_nocase(a, b);
}

}  // namespace tarvel::support
