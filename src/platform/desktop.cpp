#include "platform/desktop.h"

#include <cstdio>

namespace tarvel::platform {

std::vector<std::string> plugin_page_scripts(const AppBuilder& builder) {
  std::vector<std::string> scripts;
  for (const auto& p : builder.plugins)
    if (!p.page_script.empty()) scripts.push_back(p.page_script);
  return scripts;
}

Result<void> set_up_plugins(const AppBuilder& builder, const AppHandle& app) {
  for (const auto& p : builder.plugins) {
    if (!p.setup) continue;
    if (auto r = p.setup(app); !r) return fail("plugin " + p.name + " failed to set up: " + r.error());
  }
  return ok();
}

void run_setup_hook(const SetupStep& hook, const AppHandle& app) {
  if (!hook) return;
  if (auto r = hook(app); !r) {
    std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
    std::fflush(stderr);
    app->exit(101);
  }
}

}  // namespace tarvel::platform
