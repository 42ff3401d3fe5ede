// The system's own text for a failure: strerror, as "<text> (os error <errno>)".
#include <cerrno>
#include <cstring>

#include "support/result.h"

namespace tarvel {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_text(const std::error_code& code) {
  // Here both categories carry errno values.
  if (code.category() == std::generic_category() || code.category() == std::system_category())
    return os_error_text(code.value());
  return code.message();
}

std::string last_os_error() { return os_error_text(errno); }

}  // namespace tarvel
