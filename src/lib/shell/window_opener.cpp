/*
 * Holds the init-script factory and navigation rule that every window gets, and opens or focuses a
 * window with them. set_window_extras stores both under a mutex. open_or_focus_window reads them
 * under the same mutex, and only when no window with the label exists.
 */
#include "lib/shell/window_opener.h"

#include <mutex>

namespace tarvel::shell {
namespace {
std::mutex g_mutex;
std::function<std::string()> g_init_script;
platform::NavigationRule g_navigation;
}  // namespace

void set_window_extras(std::function<std::string()> init_script, platform::NavigationRule navigation) {
  std::lock_guard lock(g_mutex);
  g_init_script = std::move(init_script);
  g_navigation = std::move(navigation);
}

Result<void> open_or_focus_window(const platform::AppHandle& app, const std::string& label,
                                  const std::string& url, const std::string& title) {
  if (app->focus_window(label)) return ok();
  platform::WindowSpec spec;
  spec.label = label;
  spec.url = url;
  spec.title = title;
  {
    std::lock_guard lock(g_mutex);
    if (g_init_script) spec.init_script = g_init_script();
    spec.navigation = g_navigation;
  }
  return app->build_window(spec);
}

}  // namespace tarvel::shell
