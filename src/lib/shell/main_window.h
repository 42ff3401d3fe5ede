#pragma once
// The site window and the script every window gets.
#include <string>
#include <string_view>

#include "platform/app.h"
#include "support/result.h"

namespace tarvel::shell {

// The two header lines: window.TarvelApp (frozen: platform, display version) and
// window.__TARVEL_SITE_HOST__ (SITE's host as a JSON string, left without its ';').
std::string page_script_header();
// The header joined with the page script's text: what every window runs in its top frame.
std::string window_init_script();
// The page script's own text, embedded at build time.
std::string_view init_script();

// "main" on SITE, titled "Tarvel": restored and focused when open, else built anew.
Result<void> open_main_window(const platform::AppHandle& app);

// Hands every window the opener builds its init script and the navigation policy.
void install_window_extras();

}  // namespace tarvel::shell
