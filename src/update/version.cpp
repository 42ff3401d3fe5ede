/*
 * Parses version texts into three numbers, compares them and renders the display form. A four-part
 * version folds its last two parts into patch as third times 100 plus fourth, and the display form
 * splits them back apart.
 */
#include "update/version.h"

#include <vector>

#include "support/build_config.h"
#include "support/utf8.h"

namespace tarvel::update {

namespace {

// Unsigned 64-bit decimal, an optional '+' first.
std::optional<std::uint64_t> parse_u64(std::string_view p) {
  if (!p.empty() && p[0] == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // The check runs before multiplying: v * 10 + d fits only while v <= (UINT64_MAX - d) / 10, so
    // a text past 18446744073709551615 gives nullopt instead of a wrapped number.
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
  text = support::trim_unicode_space(text);
  std::vector<std::uint64_t> parts;
  for (;;) {
    auto dot = text.find('.');
    auto v = parse_u64(text.substr(0, dot));
    // A fifth part is refused. An empty part, as in "1..2" or with a trailing dot, fails in
    // parse_u64.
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

std::string display_version() { return display_version_of(kAppVersion); }

}  // namespace tarvel::update
