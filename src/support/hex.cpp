/*
 * Writes each byte as two lowercase hexadecimal digits, so the output is twice the input's length.
 */
#include "support/hex.h"

namespace tarvel::support {

std::string to_hex(std::string_view bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Cast first so a byte above 0x7f, such as 0xff, gives "ff" rather than a negative index.
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

}  // namespace tarvel::support
