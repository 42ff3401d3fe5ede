#include "lib/shell/main_window.h"

#include "lib/shell/navigation.h"
#include "lib/shell/site.h"
#include "lib/shell/window_opener.h"
#include "platform/os/files.h"
#include "platform/os/folders.h"
#include "platform/os/utf8_path.h"
#include "support/build_config.h"
#include "support/json.h"
#include "update/version.h"

namespace tarvel::embedded {
std::string_view page_init_script();
}  // namespace tarvel::embedded

namespace tarvel::shell {
namespace {

constexpr std::string_view kSiteHostToken = "@SITE_HOST@";

// A test build may put a script of its own before the header (the file that
// TARVEL_TEST_PAGE_PRELUDE names), so whole-program tests can shorten the page script's
// hour-long timers. A release build never reads the variable.
std::string test_page_prelude() {
  if (kTestCaPath.empty()) return {};
  const auto path = platform::env_value("TARVEL_TEST_PAGE_PRELUDE");
  if (!path || path->empty()) return {};
  auto text = platform::read_file(platform::utf8_path(*path));
  if (!text || text->empty()) return {};
  return *text + '\n';
}

}  // namespace

// The embedded text names the default site host by a token, filled in once with SITE's host,
// escaped for the double-quoted literal around it.
std::string_view init_script() {
  static const std::string text = [] {
    std::string s(embedded::page_init_script());
    if (auto at = s.find(kSiteHostToken); at != std::string::npos) {
      std::string quoted = json::quote(site_host());
      s.replace(at, kSiteHostToken.size(), quoted.substr(1, quoted.size() - 2));
    }
    return s;
  }();
  return text;
}

std::string page_script_header() {
  std::string h = "window.TarvelApp = Object.freeze({ platform: '";
  h += "windows";
  h += "', version: '";
  h += update::display_version();
  h += "' });\nwindow.__TARVEL_SITE_HOST__ = ";
  h += json::quote(site_host());
  return h;
}

std::string window_init_script() {
  return test_page_prelude() + page_script_header() + std::string(init_script());
}

Result<void> open_main_window(const platform::AppHandle& app) {
  return open_or_focus_window(app, "main", std::string(SITE), std::string(kProductName));
}

void install_window_extras() { set_window_extras(window_init_script, navigation_policy); }

}  // namespace tarvel::shell
