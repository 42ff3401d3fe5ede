#pragma once
// The root certificates the HTTPS client trusts: the Mozilla list built into the program,
// followed in a test build by the test root. The system's store is never read.
#include <string_view>

namespace tarvel::support {

// PEM text, built once, valid for the life of the process.
std::string_view ca_roots_pem();

}  // namespace tarvel::support
