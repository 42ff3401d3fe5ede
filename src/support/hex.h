#pragma once
#include <string>
#include <string_view>

namespace tarvel::support {
// Every byte as two lowercase hexadecimal digits, high digit first.
std::string to_hex(std::string_view bytes);
}  // namespace tarvel::support
