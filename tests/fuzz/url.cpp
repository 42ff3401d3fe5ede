// The URL parser (with its IDNA step) and the navigation rule built on it.
//
// Input: an address; or "base\naddress" when it holds a line feed (the address is then also
// parsed against the base).
#include <set>

#include "fuzz_check.h"
#include "lib/shell/navigation.h"
#include "lib/shell/site.h"
#include "platform/opener.h"
#include "support/build_config.h"
#include "support/idna.h"
#include "support/url.h"

using namespace tarvel;

namespace {

std::string g_opened;
bool g_opened_any = false;

bool host_or_subdomain(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

// A parsed URL's href parses again to the same href.
void check_idempotent(const support::Url& u) {
  const std::string href = u.href();
  auto again = support::url_parse(href);
  FUZZ_CHECK(again.has_value(), href, again ? "" : again.error());
  FUZZ_CHECK(again->href() == href, href, again->href());
  FUZZ_CHECK(again->origin() == u.origin(), href);
}

void check_navigation(const std::string& address) {
  g_opened.clear();
  g_opened_any = false;
  const bool allowed = shell::navigation_policy(address);
  auto u = support::url_parse(address);
  if (allowed) {
    FUZZ_CHECK(u.has_value(), address);
    FUZZ_CHECK(!g_opened_any, address);
    const std::string& s = u->scheme();
    if (s == "about" || s == "data" || s == "blob" || s == shell::kFrameworkScheme) return;
    FUZZ_CHECK(s == "http" || s == "https", address);
    if (!u->has_host()) return;
    const std::string_view host = u->hostname();
    FUZZ_CHECK(shell::is_site_host(host) || host_or_subdomain(host, PAYMENT_DOMAIN) ||
                   host == shell::kFrameworkLocalHost,
               address, host);
    // What the window loads has that host too.
    auto again = support::url_parse(u->href());
    FUZZ_CHECK(again && again->hostname() == host, address);
  } else {
    const bool handed_out =
        u && (u->scheme() == "http" || u->scheme() == "https" || u->scheme() == "mailto" || u->scheme() == "tel");
    FUZZ_CHECK(g_opened_any == handed_out, address);
    if (g_opened_any) FUZZ_CHECK(g_opened == address, address);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::set_opener([](const std::string& url) {
    g_opened = url;
    g_opened_any = true;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string in(fuzz::as_text(data, size));
  auto u = support::url_parse(in);
  if (u) check_idempotent(*u);
  check_navigation(in);

  if (std::size_t nl = in.find('\n'); nl != std::string::npos) {
    auto base = support::url_parse(std::string_view(in).substr(0, nl));
    if (base) {
      const std::string rel = in.substr(nl + 1);
      auto r = support::url_parse(rel, &*base);
      if (r) {
        check_idempotent(*r);
        check_navigation(r->href());
      }
    }
  }

  // The ASCII form of a domain is ASCII and its own ASCII form.
  if (size < 256) {
    auto a = support::idna_to_ascii(in);
    if (a) {
      for (char c : *a) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80, in, *a);
      auto b = support::idna_to_ascii(*a);
      FUZZ_CHECK(b.has_value() && *b == *a, in, *a, b ? *b : b.error());
    }
  }
  return 0;
}
