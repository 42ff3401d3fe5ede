#pragma once
// A domain's ASCII form by UTS #46 (non-transitional processing, no STD3 rules, no DNS
// length check), as the URL parser needs it. Backed by libidn2 on Linux.
#include <string>
#include <string_view>

#include "support/result.h"

namespace tarvel::support {

// domain is UTF-8. Fails with the library's one-line reason.
Result<std::string> idna_to_ascii(std::string_view domain);

}  // namespace tarvel::support
