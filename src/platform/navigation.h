#pragma once
// What a window does with each navigation its webview reports, apart from any webview: both
// backends carry their events here, and the Linux web process extension uses the request
// tests. Nothing here opens anything itself; the navigation rule hands refused outside
// addresses to the opener.
#include <string>
#include <string_view>

#include "platform/app.h"

namespace tarvel::platform {

// The scheme of an address, lower-cased ("" when it has none).
std::string scheme_of(std::string_view uri);

// A top document's navigation: true lets it load. The link-click handler's "tarvel-link:"
// addresses never load; the address behind the prefix goes to the rule, which hands an
// outside one to the default handler.
bool allow_top_navigation(const NavigationRule& rule, std::string_view uri);

// A new-window request (window.open, a "_blank" link, a form aimed at a new window) never
// opens a window nor loads in this one. Only one the user asked for (a click, a key) reaches
// the rule, which hands an outside address to the default handler as a "_blank" click would;
// a page's own request (a timer, a script without a gesture) is dropped.
void hand_on_new_window(const NavigationRule& rule, std::string_view uri, bool user_initiated);

// A frame's navigation: false drops it, nothing handed on. A frame loads only what a page can
// show (http, https, about, data, blob and our own scheme): any other address would reach the
// system's handler for its scheme (mail, dialler, settings, search, diagnostics) on behalf of
// a frame of any origin. Only the top document's rule hands an address on.
bool allow_frame_navigation(std::string_view uri);

// The web process extension's test of a request that is not the top document's (a frame's
// document or a subresource, our call scheme included): false drops it. Mail and phone
// addresses would start the mail client or the dialler unasked; the link scheme is the top
// document's alone. WebKit loads no other scheme it has no handler for.
bool allow_frame_request(std::string_view uri);

// WebKitGTK: its policy signal does not tell a top document's navigation from a frame's, so
// these schemes go on to the web process, where the extension decides per request.
bool decided_in_web_process(std::string_view uri);
// WebKitGTK's navigation action: true lets it go on.
bool allow_navigation_action(const NavigationRule& rule, std::string_view uri);
// The main frame's response to an address the rule refuses (the extension missing): ignored.
bool refuse_main_response(const NavigationRule& rule, std::string_view uri);
// An address the extension refused for the top document: the rule hands it on (a link
// click's without its prefix); it never loads.
void hand_on_refused(const NavigationRule& rule, std::string_view uri);

// The web process extension's test of a request: it is the top document's own load when
// WebKit marks it "Sec-Fetch-Dest: document" (dest; a frame's is "iframe" and pages cannot set
// it), or, without that header, when it is for the page's address or redirected from it.
// Empty texts stand for absent values.
bool is_top_document_request(std::string_view dest, bool has_dest, std::string_view uri, std::string_view page_uri,
                             std::string_view redirected_from);

}  // namespace tarvel::platform
