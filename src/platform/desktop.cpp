#include "platform/desktop.h"

#include <cstdio>

namespace tarvel::platform {

void run_setup_hook(const SetupStep& hook, const AppHandle& app) {
  if (!hook) return;
  if (auto r = hook(app); !r) {
    std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
    std::fflush(stderr);
    app->exit(101);
  }
}

}  // namespace tarvel::platform
