/*
 * Encodes bytes as padded base64 and decodes it back, both working in 24-bit groups of four 6-bit
 * digits whose values are their positions in one alphabet.
 */
#include "support/base64.h"

#include <cstdint>
#include <string>

namespace tarvel::support {

namespace {
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  // Whole three-byte groups only; one or two trailing bytes are handled below with padding.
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
    // Worked: "M" (0x4D) gives v>>18 = 19 and (v>>12)&63 = 16, then two pads, so "TQ==".
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool base64_decode(std::string_view in, std::string& out) {
  // A length that is not a multiple of four fails at once.
  if (in.size() % 4) return false;
  std::uint32_t v = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    int d;
    if (c == '=') {
      // Padding may sit only in the last two places, and no digit may follow it.
      if (i + 2 < in.size()) return false;
      ++pad;
      // Each '=' counts as a zero digit so the final group still completes.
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
  // Drops one byte per '=': "TQ==" yields three bytes and keeps one.
  out.resize(out.size() - pad);
  return true;
}

}  // namespace tarvel::support
