#include "lib/modules/address.h"

#include "platform/os/file.h"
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

namespace {

Result<support::Fetched> fetch_address(const std::string& text, const std::optional<std::string>& bearer,
                                       const std::optional<std::string>& if_none_match, unsigned timeout_seconds,
                                       const support::FetchSink& sink) {
  // The HTTP client reads addresses by rules of its own ("https://site\@other/" names
  // another host there), so it is handed the serialised form, which both read alike.
  auto address = parse_module_address(text);
  if (!address) return fail("not an address: " + text);
  auto got = support::http_fetch(address->href, bearer, if_none_match, timeout_seconds, sink);
  if (!got) {
    const std::string prefix = address->href + " answered ";
    if (got.error().rfind(prefix, 0) == 0) return fail(text + got.error().substr(address->href.size()));
    return fail(got.error());
  }
  return got;
}

}  // namespace

Result<support::Fetched> fetch_module_address_to_file(const std::string& text, const std::optional<std::string>& bearer,
                                                      const std::optional<std::string>& if_none_match,
                                                      unsigned timeout_seconds, const std::filesystem::path& path,
                                                      FileFrom from) {
  std::optional<platform::File> file;
  auto open = [&]() -> Result<void> {
    if (file) return ok();
    // Made fresh: a link planted under the name would send the site's bytes to its target.
    auto made = platform::File::create_fresh(path, 0644);
    if (!made) return fail(made.error());
    file = std::move(*made);
    return ok();
  };
  support::FetchSink sink;
  if (from == FileFrom::Head) sink.on_start = [&](std::uint16_t) { return open(); };
  sink.on_bytes = [&](std::string_view bytes) -> Result<void> {
    if (auto r = open(); !r) return r;
    return file->write_all(bytes);
  };
  auto got = fetch_address(text, bearer, if_none_match, timeout_seconds, sink);
  if (!got) return got;
  if (file)
    if (auto r = file->close(); !r) return fail(r.error());
  return got;
}

}  // namespace tarvel::modules
