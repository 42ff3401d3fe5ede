#include "support/idna.h"

#include <idn2.h>

#include <cstdlib>

namespace tarvel::support {

Result<std::string> idna_to_ascii(std::string_view domain) {
  std::string in(domain);
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(in.c_str(), &out, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return fail(idn2_strerror(rc));
  std::string result(out);
  idn2_free(out);
  return result;
}

}  // namespace tarvel::support
