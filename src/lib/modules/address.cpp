#include "lib/modules/address.h"

#include "support/url.h"

namespace tarvel {

std::optional<ModuleAddress> parse_module_address(std::string_view text) {
  auto url = url_parse(text);
  if (!url) return std::nullopt;
  ModuleAddress a;
  a.scheme = url->scheme();
  a.host = std::string(url->hostname());
  a.href = url->href();
  return a;
}

}  // namespace tarvel
