/*
 * Validates, repairs, decodes, encodes and escapes UTF-8. sequence_at is the one strict decoder
 * behind is_utf8, utf8_lossy and utf8_char_at; it either accepts a whole well-formed sequence or
 * says how many bytes to skip. trim_unicode_space reads through utf8_char_at. The escaping writer
 * expects valid text, which debug_quoted and debug_escaped_text get by passing their bytes through
 * utf8_lossy first.
 */
#include "support/utf8.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tarvel::support {
namespace {

// Length of the well-formed sequence at i, or 0 with `bad` set to how many bytes make the
// maximal ill-formed subpart there (at least 1).
std::size_t sequence_at(const unsigned char* p, std::size_t n, std::size_t i, std::size_t& bad) {
  unsigned char c = p[i];
  std::size_t len;
  // lo and hi bound only the second byte. E0 needs A0 or more (no overlong three-byte form), ED
  // allows at most 9F (no surrogates), F0 needs 90 or more (no overlong four-byte form), and F4
  // allows at most 8F (nothing above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // ASCII, lone continuation bytes, C0, C1 and F5 to FF all land here, so callers must handle
    // ASCII themselves before calling.
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < len && i + k < n; ++k) {
    unsigned char d = p[i + k];
    if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) break;
  }
  if (k == len) return len;
  // The lead byte plus each continuation byte accepted before the break. For example, E2 82 41
  // gives bad = 2, and an E2 that ends the input gives bad = 1.
  bad = k;
  return 0;
}

// C0 and C1 controls, DEL, soft hyphen, combining marks and a set of zero-width, separator,
// bidirectional and byte-order characters: code points that would print invisibly or change the
// text around them.
bool debug_escaped(std::uint32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x300 && cp <= 0x36F) ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
         cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}


}  // namespace

bool is_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0, bad = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (n - i >= 8) {
      // memcpy avoids an unaligned load. Byte order is irrelevant because the mask tests the high
      // bit of every byte.
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    // The ASCII bytes before the next other one, without a word check at each of them.
    while (i < n && p[i] < 0x80) ++i;
    if (i == n) break;
    std::size_t len = sequence_at(p, n, i, bad);
    // bad is not needed here, since any ill-formed sequence rejects the whole input.
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  // Only a hint: each replaced byte run grows to three bytes.
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0, bad = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i]));
      ++i;
      continue;
    }
    std::size_t len = sequence_at(p, n, i, bad);
    if (len == 0) {
      out += kReplacement;
      // bad is at least 1, so the loop always advances. For example, C0 80 gives two U+FFFD,
      // because C0 is rejected alone and 80 is then a stray byte.
      i += bad;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

std::optional<Utf8Char> utf8_char_at(std::string_view bytes, std::size_t i) {
  if (i >= bytes.size()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (p[i] < 0x80) return Utf8Char{p[i], 1};
  std::size_t bad = 0;
  const std::size_t len = sequence_at(p, bytes.size(), i, bad);
  if (len == 0) return std::nullopt;
  // 0x7F >> len keeps the lead byte's payload bits (1F, 0F, 07). For example, E2 82 AC gives 0x02,
  // then 0x82, then 0x20AC.
  char32_t cp = p[i] & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (p[i + k] & 0x3F);
  return Utf8Char{cp, len};
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0, end = 0;
  bool leading = true;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = utf8_char_at(text, i);
    const std::size_t len = c ? c->length : 1;
    // A byte that starts no valid sequence counts as one non-space byte and ends any leading run.
    if (!c || !is_unicode_space(c->code_point)) {
      if (leading) begin = i;
      leading = false;
      end = i + len;
    }
    i += len;
  }
  // Empty or all-space input gives an empty view positioned at the text's end.
  return leading ? text.substr(text.size()) : text.substr(begin, end - begin);
}

void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For example, 0xE9 gives C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

void write_escaped(std::string& out, std::string_view s, bool quoted) {
  if (quoted) out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    std::uint32_t cp = p[i];
    std::size_t len = 1;
    // Only the lead byte is checked and the continuation bytes are taken as they are, which is why
    // the input must already be valid UTF-8.
    if (cp >= 0xF0 && i + 3 < n) {
      cp = ((cp & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
      len = 4;
    } else if (cp >= 0xE0 && i + 2 < n) {
      cp = ((cp & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      len = 3;
    } else if (cp >= 0xC0 && i + 1 < n) {
      cp = ((cp & 0x1F) << 6) | (p[i + 1] & 0x3F);
      len = 2;
    }
    switch (cp) {
      case '"': out += quoted ? "\\\"" : "\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (debug_escaped(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
          out += buf;
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  if (quoted) out.push_back('"');
}

}  // namespace

void write_debug_quoted(std::string& out, std::string_view text) { write_escaped(out, text, true); }


std::string debug_quoted(std::string_view bytes) {
  std::string out;
  write_debug_quoted(out, utf8_lossy(bytes));
  return out;
}

std::string debug_escaped_text(std::string_view bytes) {
  std::string out;
  write_escaped(out, utf8_lossy(bytes), false);
  return out;
}

}  // namespace tarvel::support
