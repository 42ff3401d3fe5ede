#pragma once
// Opens a webview window by label, or restores and focuses the open one.
#include <functional>
#include <string>

#include "platform/app.h"
#include "support/result.h"

namespace tarvel::shell {

// Restores and focuses an open window of that label (its page and title stay); otherwise
// builds one on url with the page script, the navigation policy, 1280 x 820 inner size and a
// 400 x 600 minimum. Main thread. The error is the framework's display text.
Result<void> open_or_focus_window(const platform::AppHandle& app, const std::string& label,
                                  const std::string& url, const std::string& title);

// What every window built here gets: the page script and the navigation rule. Set once at
// start-up; until then windows get no script and allow every navigation.
void set_window_extras(std::function<std::string()> init_script, platform::NavigationRule navigation);

}  // namespace tarvel::shell
