/*
 * Judges each address by its scheme: top-document navigations and refused addresses go to the
 * navigation rule, with the link scheme's prefix stripped first, while frame navigations and frame
 * requests are judged by fixed scheme lists. An absent rule allows whatever it would judge.
 */
#include "platform/navigation.h"

#include "platform/bridge_script.h"
#include "platform/desktop.h"
#include "support/ascii.h"

namespace tarvel::platform {
namespace {

bool is_web_scheme(const std::string& s) { return s == "http" || s == "https"; }
bool is_handed_scheme(const std::string& s) { return is_web_scheme(s) || s == "mailto" || s == "tel"; }

// Removes the link scheme and its colon so the rule sees the address behind it; any other address
// passes unchanged.
std::string_view behind_link_scheme(std::string_view uri) {
  if (scheme_of(uri) == kLinkScheme) uri.remove_prefix(kLinkScheme.size() + 1);
  return uri;
}

}  // namespace

std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  std::string s(colon == std::string_view::npos ? std::string_view() : uri.substr(0, colon));
  support::lower_ascii_in_place(s);
  return s;
}

// A link-scheme address reaches the rule only to be handed on; it never loads, whatever the rule
// returns.
bool allow_top_navigation(const NavigationRule& rule, std::string_view uri) {
  if (scheme_of(uri) == kLinkScheme) {
    if (rule) (void)rule(std::string(behind_link_scheme(uri)));
    return false;
  }
  return !rule || rule(std::string(uri));
}

void hand_on_new_window(const NavigationRule& rule, std::string_view uri, bool user_initiated) {
  if (user_initiated && rule) (void)rule(std::string(uri));
}

bool allow_frame_navigation(std::string_view uri) {
  const std::string s = scheme_of(uri);
  return is_web_scheme(s) || s == "about" || s == "data" || s == "blob" || s == kLocalScheme;
}

bool allow_frame_request(std::string_view uri) {
  const std::string s = scheme_of(uri);
  return s != "mailto" && s != "tel" && s != kLinkScheme;
}

bool decided_in_web_process(std::string_view uri) {
  const std::string s = scheme_of(uri);
  return is_handed_scheme(s) || s == kLinkScheme;
}

// Handed schemes always proceed here because the web process extension judges them per request.
bool allow_navigation_action(const NavigationRule& rule, std::string_view uri) {
  return decided_in_web_process(uri) || !rule || rule(std::string(uri));
}

bool refuse_main_response(const NavigationRule& rule, std::string_view uri) {
  return is_web_scheme(scheme_of(uri)) && rule && !rule(std::string(uri));
}

void hand_on_refused(const NavigationRule& rule, std::string_view uri) {
  if (rule) (void)rule(std::string(behind_link_scheme(uri)));
}

// A present Sec-Fetch-Dest header decides alone; without one, an empty page address recognises no
// top load.
bool is_top_document_request(std::string_view dest, bool has_dest, std::string_view uri, std::string_view page_uri,
                             std::string_view redirected_from) {
  if (has_dest) return dest == "document";
  if (page_uri.empty()) return false;
  return uri == page_uri || (!redirected_from.empty() && redirected_from == page_uri);
}

}  // namespace tarvel::platform
