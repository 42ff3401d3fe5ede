#pragma once
// What the module code needs of a parsed address.
#include <optional>
#include <string>
#include <string_view>

#include "support/http.h"
#include "support/result.h"

namespace tarvel::modules {

struct ModuleAddress {
  std::string scheme;  // lower case, without ':'
  std::string host;    // as the parser gives it (lower case), empty when none
  std::string href;    // the serialised form
};

std::optional<ModuleAddress> parse_module_address(std::string_view text);

// http_fetch of the address the text parses to, so the request goes to the host that the
// address checks saw; error texts still name the text as given. A text that does not parse
// fails with "not an address: {}".
Result<support::Fetched> fetch_module_address(const std::string& text, const std::optional<std::string>& bearer,
                                     const std::optional<std::string>& if_none_match, unsigned timeout_seconds);

}  // namespace tarvel::modules
