#pragma once
// The page side of our bridge: the script that defines the page object in every frame, and
// the per-process invoke key that only this script knows.
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::platform {

// 32 random bytes as 64 lower-case hex digits, from the system's random source.
std::string make_invoke_key();

// Header that carries the key on every call.
inline constexpr std::string_view kInvokeKeyHeader = "tarvel-invoke-key";
// Header that carries the calling document's origin (window.origin, taken before any page
// script runs) on every call: the call gate's stand-in for an Origin header the webview does
// not show. It is only believed beside the key, which only this script sends.
inline constexpr std::string_view kDocumentOriginHeader = "tarvel-document-origin";

// Defines window.__TARVEL__ (frozen, not writable): invoke(command, args, options) posts to
// tarvel-ipc://localhost/<command>, with the key only from documents of the top document's
// origin. Each extension is a function body run with (api, invoke)
// before the object is frozen, so plugins can add their calls to it.
std::string page_object_script(std::string_view key, const std::vector<std::string>& extensions);

// The opener's page calls (open an address, open a path, show an item in its folder) and its
// link-click handling: a primary click on a "_blank" link, or with Ctrl or Shift, to an
// http, https, mailto or tel address becomes a request of the top document for kLinkScheme
// and the address, which the window never loads: its navigation rule hands an outside
// address to the default handler, and one of the application's world opens nothing.
std::string opener_page_extension();

// The scheme of the link-click handler's requests: "tarvel-link:" and the address. Only the
// top document's reach the window (the web process extension drops a frame's), which
// never loads them.
inline constexpr std::string_view kLinkScheme = "tarvel-link";

}  // namespace tarvel::platform
