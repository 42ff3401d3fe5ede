#pragma once
// What our web process extension and the window (UI process) say to each other.
#include <string_view>

namespace tarvel::platform {

// Sent by the extension, with the address as a string, for each top-document load it refused.
inline constexpr std::string_view kRefusedMessage = "tarvel-refused";
// The refused request is turned into one of this scheme, which nothing serves: the load fails
// at once, before any network, and the window keeps its page.
inline constexpr std::string_view kRefusedScheme = "tarvel-refused";

}  // namespace tarvel::platform
