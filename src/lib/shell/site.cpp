/*
 * Decides which hosts and addresses belong to the application. It uses SITE's host, parsed once
 * and cached, along with the payment domain and the framework's own local names.
 */
#include "lib/shell/site.h"

#include "support/build_config.h"
#include "support/url.h"

namespace tarvel::shell {
namespace {

bool is_host_or_subdomain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // The dot before the suffix keeps lookalikes out: with domain "site.org", "a.site.org" matches,
  // but "badsite.org" does not, because the byte before the suffix is 'd'.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::string_view site_host() {
  static const std::string host = [] {
    auto u = support::url_parse(SITE);
    // An unparsable SITE gives an empty host.
    return u ? std::string(u->hostname()) : std::string();
  }();
  return host;
}

bool is_site_host(std::string_view host) { return is_host_or_subdomain(host, site_host()); }

bool is_app_url(std::string_view address) {
  auto u = support::url_parse(address);
  if (!u) return false;
  const std::string& scheme = u->scheme();
  if (scheme == "about" || scheme == "data" || scheme == "blob" || scheme == kFrameworkScheme) return true;
  if (scheme != "http" && scheme != "https") return false;
  if (!u->has_host()) return true;
  std::string_view host = u->hostname();
  return is_site_host(host) || is_host_or_subdomain(host, PAYMENT_DOMAIN) || host == kFrameworkLocalHost;
}

}  // namespace tarvel::shell
