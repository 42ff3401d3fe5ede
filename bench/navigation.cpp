// Cost of the navigation rule and of one permission check, per call.
#include <chrono>
#include <cstdio>
#include <string>

#include "lib/context/permissions.h"
#include "lib/shell/navigation.h"
#include "lib/shell/site.h"
#include "platform/opener.h"

using namespace tarvel;

template <class F>
double ns_per_call(int n, F&& f) {
  for (int i = 0; i < n / 10; ++i) f();  // warm up
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

int main() {
  platform::set_opener([](const std::string&) {});
  const std::string site(shell::site_host());
  const std::string on_site = "https://www." + site + "/platform/mosswright/editor?project=42#canvas";
  const std::string outside = "https://elsewhere.example.org/some/page?x=1";
  const std::string long_page = "https://" + site + "/search?q=" + std::string(8192, 'x');
  volatile bool sink = false;
  const int n = 200000;

  std::printf("navigation_policy, site page:         %8.0f ns/call\n", ns_per_call(n, [&] { sink = shell::navigation_policy(on_site); }));
  std::printf("navigation_policy, outside (refused): %8.0f ns/call\n", ns_per_call(n, [&] { sink = shell::navigation_policy(outside); }));
  std::printf("navigation_policy, 8 KiB query:       %8.0f ns/call\n", ns_per_call(n / 10, [&] { sink = shell::navigation_policy(long_page); }));

  if (!context::permission_authority()) {
    std::printf("permission tables failed: %s\n", context::permission_authority().error().c_str());
    return 1;
  }
  std::printf("permission check, allowed:            %8.0f ns/call\n",
              ns_per_call(n, [&] { sink = context::check_command_permission("mw_cache_get", "main", "main", on_site).has_value(); }));
  std::printf("permission check, refused window:     %8.0f ns/call\n",
              ns_per_call(n, [&] { sink = context::check_command_permission("mw_cache_get", "m-chess", "m-chess", on_site).has_value(); }));
  std::printf("permission check, unknown command:    %8.0f ns/call\n",
              ns_per_call(n, [&] { sink = context::check_command_permission("nope", "main", "main", on_site).has_value(); }));
  std::printf("permission check, 8 KiB query:        %8.0f ns/call\n",
              ns_per_call(n / 10, [&] { sink = context::check_command_permission("mw_cache_get", "main", "main", long_page).has_value(); }));
  (void)sink;
  return 0;
}
