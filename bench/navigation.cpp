// Cost of the navigation rule and of one permission check, per call, next to a peer doing
// the same work with libcurl's URL parser: parse the address, take scheme and host, compare
// the host with the site's (and, for the permission check, look the command and window up in
// a hash table). libcurl's parser does no IDNA mapping, which ours does. Each figure is
// min/median/max of several runs, ours and the peer's in turns.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench_util.h"

#include "lib/context/permissions.h"
#include "lib/shell/navigation.h"
#include "lib/shell/site.h"
#include "platform/opener.h"

using namespace tarvel;

// The peer: scheme https and the site's host or one under it.
bool peer_allowed(const std::string& url, const std::string& site) {
  CURLU* u = curl_url();
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      const std::size_t n = std::strlen(host);
      ok = std::strcmp(scheme, "https") == 0 &&
           (host == site || (n > site.size() && host[n - site.size() - 1] == '.' &&
                             std::strcmp(host + n - site.size(), site.c_str()) == 0));
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

template <class F, class G>
void race(const char* name, int n, F&& ours, G&& peer) {
  std::vector<double> o, p;
  for (int r = 0; r < 5; ++r) {
    o.push_back(bench::ns_per_call(n, ours));
    p.push_back(bench::ns_per_call(n, peer));
  }
  auto a = tarvel::bench::spread(o), b = tarvel::bench::spread(p);
  std::printf("%-38s ours %6.0f / %6.0f / %6.0f ns   peer %6.0f / %6.0f / %6.0f ns   ours/peer %.2f\n", name, a.min,
              a.median, a.max, b.min, b.median, b.max, a.median / b.median);
}

int main() {
  platform::set_opener([](const std::string&) {});
  const std::string site(shell::site_host());
  const std::string on_site = "https://www." + site + "/platform/mosswright/editor?project=42#canvas";
  const std::string outside = "https://elsewhere.example.org/some/page?x=1";
  const std::string long_page = "https://" + site + "/search?q=" + std::string(8192, 'x');
  volatile bool sink = false;
  const int n = 200000;

  std::printf("per call, min / median / max of 5 runs; load %s\n", bench::load_average().c_str());
  race("navigation_policy, site page", n, [&] { sink = shell::navigation_policy(on_site); },
       [&] { sink = peer_allowed(on_site, site); });
  race("navigation_policy, outside (refused)", n, [&] { sink = shell::navigation_policy(outside); },
       [&] { sink = peer_allowed(outside, site); });
  race("navigation_policy, 8 KiB query", n / 10, [&] { sink = shell::navigation_policy(long_page); },
       [&] { sink = peer_allowed(long_page, site); });

  if (!context::permission_authority()) {
    std::printf("permission tables failed: %s\n", context::permission_authority().error().c_str());
    return 1;
  }
  const std::unordered_map<std::string, std::unordered_set<std::string>> table = {
      {"mw_cache_get", {"main"}}, {"mw_cache_put", {"main"}}, {"installed_modules", {"main"}}};
  auto peer_check = [&](const std::string& command, const std::string& window, const std::string& url) {
    // The address is read whatever the command, as ours reads it first.
    const bool allowed = peer_allowed(url, site);
    auto it = table.find(command);
    return it != table.end() && it->second.count(window) && allowed;
  };
  race("permission check, allowed", n,
       [&] { sink = context::check_command_permission("mw_cache_get", "main", "main", on_site).has_value(); },
       [&] { sink = peer_check("mw_cache_get", "main", on_site); });
  race("permission check, refused window", n,
       [&] { sink = context::check_command_permission("mw_cache_get", "m-chess", "m-chess", on_site).has_value(); },
       [&] { sink = peer_check("mw_cache_get", "m-chess", on_site); });
  race("permission check, unknown command", n,
       [&] { sink = context::check_command_permission("nope", "main", "main", on_site).has_value(); },
       [&] { sink = peer_check("nope", "main", on_site); });
  race("permission check, 8 KiB query", n / 10,
       [&] { sink = context::check_command_permission("mw_cache_get", "main", "main", long_page).has_value(); },
       [&] { sink = peer_check("mw_cache_get", "main", long_page); });
  std::printf("load %s\n", bench::load_average().c_str());
  (void)sink;
  return 0;
}
