#pragma once
// A domain's ASCII form by UTS #46 with the URL Standard's settings: non-transitional
// processing, no STD3 rules, no hyphen or DNS length checks, the Bidi and joiner rules on.
// Backed by ICU on every system (on Windows a static build of the same ICU version).
#include <string>
#include <string_view>

#include "support/result.h"

namespace tarvel::support {

// domain is UTF-8. Fails with a one-line reason (the first rule the domain breaks).
Result<std::string> idna_to_ascii(std::string_view domain);

}  // namespace tarvel::support
