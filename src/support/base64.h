#pragma once
// Standard base64 (RFC 4648, with padding), as stored protected tokens use it.
#include <string>
#include <string_view>

namespace tarvel::support {

std::string base64_encode(std::string_view in);
// Appends the decoded bytes to out; false on anything but canonical padded base64.
bool base64_decode(std::string_view in, std::string& out);

}  // namespace tarvel::support
