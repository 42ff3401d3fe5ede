#include "lib/modules/address.h"

#include "support/url.h"

namespace tarvel::modules {

std::optional<ModuleAddress> parse_module_address(std::string_view text) {
  auto url = support::url_parse(text);
  if (!url) return std::nullopt;
  ModuleAddress a;
  a.scheme = url->scheme();
  a.host = std::string(url->hostname());
  a.href = url->href();
  return a;
}

Result<support::Fetched> fetch_module_address(const std::string& text, const std::optional<std::string>& bearer,
                                     const std::optional<std::string>& if_none_match, unsigned timeout_seconds) {
  // The HTTP client reads addresses by rules of its own ("https://site\@other/" names
  // another host there), so it is handed the serialised form, which both read alike.
  auto address = parse_module_address(text);
  if (!address) return fail("not an address: " + text);
  auto got = support::http_fetch(address->href, bearer, if_none_match, timeout_seconds);
  if (!got) {
    const std::string prefix = address->href + " answered ";
    if (got.error().rfind(prefix, 0) == 0) return fail(text + got.error().substr(address->href.size()));
    return fail(got.error());
  }
  return got;
}

}  // namespace tarvel::modules
