#include "support/ca_roots.h"

#include <fstream>
#include <sstream>
#include <string>

#include "support/build_config.h"

namespace tarvel::embedded {
std::string_view mozilla_roots();
}  // namespace tarvel::embedded

namespace tarvel::support {
std::string_view ca_roots_pem() {
  static const std::string roots = [] {
    std::string pem(embedded::mozilla_roots());
    if (!TEST_CA_PATH.empty()) {
      // A missing test root only means its site is not trusted: the handshake says so.
      std::ifstream in{std::string(TEST_CA_PATH), std::ios::binary};
      std::ostringstream extra;
      extra << in.rdbuf();
      if (!pem.empty() && pem.back() != '\n') pem += '\n';
      pem += extra.str();
    }
    return pem;
  }();
  return roots;
}

}  // namespace tarvel::support
