// The Windows half of platform/text_case.h.
#include "platform/os/text_case.h"

#include <windows.h>

namespace tarvel::platform {

char32_t lowercase_code_point(char32_t cp) {
  // UTF-16 in and out: code points past the BMP map as surrogate pairs.
  wchar_t in[2];
  int n = 1;
  if (cp >= 0x10000) {
    in[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(cp);
  }
  wchar_t out[4];
  const int got = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 4, nullptr, nullptr, 0);
  if (got == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
  if (got == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF)
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
  return cp;
}

}  // namespace tarvel::platform
