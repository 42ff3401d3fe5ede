/*
 * Joins the built-in roots and any test root into one PEM text, built once on first call by a
 * function-local static.
 */
#include "support/ca_roots.h"

#include <string>

namespace tarvel::embedded {
std::string_view mozilla_roots();
std::string_view test_root();  // empty in a release build
}  // namespace tarvel::embedded

namespace tarvel::support {
std::string_view ca_roots_pem() {
  static const std::string roots = [] {
    std::string pem(embedded::mozilla_roots());
    if (const std::string_view extra = embedded::test_root(); !extra.empty()) {
      // Keeps the test root's first line apart from the list's last.
      if (!pem.empty() && pem.back() != '\n') pem += '\n';
      pem += extra;
    }
    return pem;
  }();
  return roots;
}

}  // namespace tarvel::support
