#pragma once
// What the module code needs of a parsed address.
#include <optional>
#include <string>
#include <string_view>

namespace tarvel {

struct ModuleAddress {
  std::string scheme;  // lower case, without ':'
  std::string host;    // as the parser gives it (lower case), empty when none
  std::string href;    // the serialised form
};

std::optional<ModuleAddress> parse_module_address(std::string_view text);

}  // namespace tarvel
