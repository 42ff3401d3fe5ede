#include "platform/os/text_case.h"

#include <locale.h>
#include <wctype.h>

namespace tarvel::platform {

char32_t lowercase_code_point(char32_t cp) {
  // glibc's tables through the always-present C.UTF-8 locale.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!utf8) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
}

}  // namespace tarvel::platform
