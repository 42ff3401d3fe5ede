#include "update/version.h"

#include <vector>

#include "support/build_config.h"

namespace tarvel::update {

namespace {

// Length of a Unicode white-space character at the start (or end) of s, or 0.
bool is_space_cp(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) < 0x80) return is_space_cp(b(0)) ? 1 : 0;
  if (b(0) >= 0xC0 && b(0) < 0xE0 && s.size() >= 2)
    return is_space_cp(((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu)) ? 2 : 0;
  if (b(0) >= 0xE0 && b(0) < 0xF0 && s.size() >= 3)
    return is_space_cp(((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu)) ? 3 : 0;
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  // A character ends here; find its first byte (at most 3 bytes back for the spaces above).
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - len]);
    if ((c & 0xC0) == 0x80) continue;
    return leading_space(s.substr(s.size() - len)) == len ? len : 0;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// Unsigned 64-bit decimal, an optional '+' first.
std::optional<std::uint64_t> parse_u64(std::string_view p) {
  if (!p.empty() && p[0] == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string two_digits(std::uint64_t v) {
  std::string s = std::to_string(v);
  return v < 10 ? "0" + s : s;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  text = trim(text);
  std::vector<std::uint64_t> parts;
  for (;;) {
    auto dot = text.find('.');
    auto v = parse_u64(text.substr(0, dot));
    if (!v || parts.size() == 4) return std::nullopt;
    parts.push_back(*v);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts.size() == 3) return Version{parts[0], parts[1], parts[2]};
  if (parts.size() == 4) {
    // A fold that does not fit 64 bits is no version rather than a wrapped one.
    if (parts[2] > (UINT64_MAX - parts[3]) / 100) return std::nullopt;
    return Version{parts[0], parts[1], parts[2] * 100 + parts[3]};
  }
  return std::nullopt;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  auto c = parse_version(candidate);
  auto cur = parse_version(current);
  return c && cur && *c > *cur;
}

std::string display_version_of(std::string_view text) {
  auto v = parse_version(text);
  if (!v || v->major < 20) return std::string(text);
  return std::to_string(v->major) + "." + two_digits(v->minor) + "." + two_digits(v->patch / 100) + "." +
         two_digits(v->patch % 100);
}

std::string display_version() { return display_version_of(APP_VERSION); }

}  // namespace tarvel::update
