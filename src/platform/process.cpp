// The portable part of platform/process.h: what both halves refuse before starting anything.
#include "platform/process.h"

#include "support/utf8.h"

namespace tarvel::platform {

Result<void> check_process_environment(const std::vector<std::pair<std::string, std::string>>& env) {
  // The system takes the environment as NUL-ended "name=value" entries: a NUL or '=' in a
  // name, or a NUL in a value, would end one entry early and set or drop others.
  for (const auto& [name, value] : env) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
      return fail("not an environment variable name: " + support::debug_quoted(name));
    if (value.find('\0') != std::string::npos)
      return fail("the value of the environment variable " + support::debug_escaped_text(name) + " holds a NUL");
  }
  return ok();
}

}  // namespace tarvel::platform
