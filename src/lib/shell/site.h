#pragma once
// The site's host and the tests of which addresses belong to the application.
#include <string>
#include <string_view>

namespace tarvel::shell {

// Our framework serves its embedded pages as tarvel://localhost/<path>: the local origin.
inline constexpr std::string_view kFrameworkScheme = "tarvel";
inline constexpr std::string_view kFrameworkPagesHost = "localhost";
// The host name under which a backend serves the embedded pages over http(s) (the Windows
// webview maps it to the assets); no network service answers it.
inline constexpr std::string_view kFrameworkLocalHost = "tarvel.localhost";

// SITE's serialised host ("" if SITE had none). Parsed once; SITE never changes.
std::string_view site_host();

// The host is the site's host or a subdomain of it at any depth. Exact byte comparison with
// the serialised host: lower case, international names in their ASCII form.
bool is_site_host(std::string_view host);

// True when a window may load the address itself: about/data/blob/our own scheme, or an
// http(s) address without a host, on the site, on the payment domain or on our local host.
bool is_app_url(std::string_view address);

}  // namespace tarvel::shell
