#include "lib/shell/navigation.h"

#include "lib/shell/site.h"
#include "platform/opener.h"
#include "support/url.h"

namespace tarvel::shell {

bool navigation_policy(const std::string& url) {
  if (is_app_url(url)) return true;
  // Only addresses a browser or mail/phone program handles go outside; anything else
  // (file:, custom protocols, unparsable text) is just refused.
  if (auto u = support::url_parse(url)) {
    const std::string& s = u->scheme();
    if (s == "http" || s == "https" || s == "mailto" || s == "tel") {
      try {
        platform::open_in_default_handler(url);
      } catch (...) {
        // The handler's failure is dropped; the navigation stays refused either way.
      }
    }
  }
  return false;
}

}  // namespace tarvel::shell
