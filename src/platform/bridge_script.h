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
inline constexpr std::string_view INVOKE_KEY_HEADER = "tarvel-invoke-key";

// Defines window.__TARVEL__ (frozen, not writable): invoke(command, args, options) posts to
// tarvel-ipc://localhost/<command>, with the key only from documents of the top document's
// origin. Each extension is a function body run with (api, invoke)
// before the object is frozen, so plugins can add their calls to it.
std::string page_object_script(std::string_view key, const std::vector<std::string>& extensions);

// The opener's page calls (open an address, open a path, show an item in its folder) and its
// link-click handling: a primary click on a "_blank" link, or with Ctrl or Shift, to an
// http, https, mailto or tel address is turned into a new-window request, which the window
// never opens: its navigation rule hands an outside address to the default handler.
std::string opener_page_extension();

}  // namespace tarvel::platform
