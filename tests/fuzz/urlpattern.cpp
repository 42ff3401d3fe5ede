// URL patterns from a constructor string, and matching against addresses.
//
// Input: "pattern" or "pattern\naddress". Every input must finish within libFuzzer's
// per-input time limit (scripts/fuzz.sh passes -timeout).
//
// A pattern written without any pattern syntax (no wildcard, group, modifier, escape, name,
// search or hash part) stands for fixed texts, and the constructor string read as a URL must
// then match it: each component's fixed text is what the URL parser makes of that part.
#include "fuzz_check.h"
#include "support/url.h"
#include "support/urlpattern.h"

using namespace tarvel;

namespace {

bool ident_char(unsigned char c) {
  return c >= 0x80 || c == '_' || c == '$' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// True when the text has no pattern syntax at all: a ':' is only the scheme's or a port's.
bool plain(std::string_view s) {
  if (s.empty() || s.find_first_of("*(){}\\?+#@") != std::string_view::npos) return false;
  for (unsigned char c : s)
    if (c < 0x21 || c >= 0x7f) return false;  // ASCII only: no IDNA or percent-encoding differences
  for (std::size_t i = s.find(':'); i != std::string_view::npos; i = s.find(':', i + 1)) {
    if (i + 1 < s.size() && ident_char(static_cast<unsigned char>(s[i + 1])) &&
        !(s[i + 1] >= '0' && s[i + 1] <= '9'))
      return false;
  }
  // Dot segments are resolved by the URL parser but are separate parts to the pattern parser.
  if (s.find("/.") != std::string_view::npos) return false;
  // A special scheme with a host right after "//", so the constructor string names each part
  // as the URL parser sees it ("https:///x" has an empty host to the pattern parser).
  std::size_t start = s.starts_with("https://") ? 8 : s.starts_with("http://") ? 7 : 0;
  return start && start < s.size() && ident_char(static_cast<unsigned char>(s[start]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view in = fuzz::as_text(data, size);
  std::string_view address;
  bool has_address = false;
  if (std::size_t nl = in.find('\n'); nl != std::string_view::npos) {
    address = in.substr(nl + 1);
    in = in.substr(0, nl);
    has_address = true;
  }
  auto p = support::UrlPattern::parse(in);
  auto g = support::UrlPattern::parse_grant(in);
  if (!p) FUZZ_CHECK(p.error().rfind("invalid URL pattern: ", 0) == 0, p.error());
  if (!g) FUZZ_CHECK(g.error().rfind("invalid URL pattern: ", 0) == 0, g.error());
  if (p && has_address) (void)p->test(address);
  if (g && has_address) (void)g->test(address);

  if (p && plain(in)) {
    auto u = support::url_parse(in);
    if (u && !u->has_opaque_path() && u->username().empty() && u->password().empty()) {
      FUZZ_CHECK(p->test(*u), std::string(in), u->href());
      FUZZ_CHECK(p->test(u->href()), std::string(in), u->href());
      if (g) FUZZ_CHECK(g->test(*u), std::string(in), u->href());
    }
  }
  return 0;
}
