#pragma once
// What the module code needs of a parsed address.
#include <filesystem>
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

// When a fetched body's file is made: at the answer's head (an empty body makes an empty
// file), or at the body's first byte (an empty body makes none).
enum class FileFrom { Head, FirstByte };

// http_fetch of the address the text parses to, so the request goes to the host that the
// address checks saw; error texts still name the text as given. A text that does not parse
// fails with "not an address: {}".
// The body is written to `path` (made fresh in place of whatever was there, never through a
// link; rw-r--r--) as it arrives, so memory does not grow with the body; the file is closed
// when this returns.
// A refused or unreachable answer makes no file; a fetch or write that fails midway leaves
// what was written. `body` of the result is empty, `length` tells.
Result<support::Fetched> fetch_module_address_to_file(const std::string& text, const std::optional<std::string>& bearer,
                                                      const std::optional<std::string>& if_none_match,
                                                      unsigned timeout_seconds, const std::filesystem::path& path,
                                                      FileFrom from);

}  // namespace tarvel::modules
