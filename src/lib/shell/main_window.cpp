#include "lib/shell/main_window.h"

#include "lib/shell/navigation.h"
#include "lib/shell/site.h"
#include "lib/shell/window_opener.h"
#include "support/build_config.h"
#include "support/json.h"
#include "update/version.h"

namespace tarvel {
namespace embedded {
std::string_view page_init_script();
}

std::string_view init_script() { return embedded::page_init_script(); }

std::string page_script_header() {
  std::string h = "window.TarvelApp = Object.freeze({ platform: '";
  h += "windows";
  h += "', version: '";
  h += display_version();
  h += "' });\nwindow.__TARVEL_SITE_HOST__ = ";
  h += json::quote(site_host());
  return h;
}

std::string window_init_script() { return page_script_header() + std::string(init_script()); }

Result<void> open_main_window(const platform::AppHandle& app) {
  return open_or_focus_window(app, "main", std::string(SITE), std::string(PRODUCT_NAME));
}

void install_window_extras() { set_window_extras(window_init_script, navigation_policy); }

}  // namespace tarvel
