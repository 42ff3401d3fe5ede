// Cost of one url_parse per kind of address: plain ASCII, valid UTF-8 outside ASCII (checked,
// kept), bytes that are not UTF-8 (repaired first), a long query and a relative address on a
// base. Each figure is min/median/max of several runs, next to the peer doing the same work:
// libcurl's URL API parsing the same text (bytes outside ASCII percent-encoded, as ours does)
// and writing the whole address back, rounds interleaved.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "support/url.h"

using namespace tarvel;

namespace {

// A host outside ASCII in its ASCII form, as ours gives it, where this libcurl can.
#ifdef CURLU_PUNYCODE
constexpr unsigned kPeerGet = CURLU_PUNYCODE;
#else
constexpr unsigned kPeerGet = 0;
#endif

void run(const char* name, int n, const std::string& address, const std::string& base_text = {}) {
  volatile std::size_t sink = 0;
  std::optional<support::Url> base;
  if (!base_text.empty()) base = *support::url_parse(base_text);
  CURLU* peer_base = curl_url();
  if (!base_text.empty()) curl_url_set(peer_base, CURLUPART_URL, base_text.c_str(), 0);
  std::vector<double> ours, peer;
  for (int r = 0; r < 7; ++r) {
    ours.push_back(bench::ns_per_call(n, [&] {
      auto u = support::url_parse(address, base ? &*base : nullptr);
      sink = u ? u->href().size() : 0;
    }));
    peer.push_back(bench::ns_per_call(n, [&] {
      CURLU* u = base_text.empty() ? curl_url() : curl_url_dup(peer_base);
      char* out = nullptr;
      if (curl_url_set(u, CURLUPART_URL, address.c_str(), CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_URL, &out, kPeerGet) == CURLUE_OK)
        sink = std::strlen(out);
      curl_free(out);
      curl_url_cleanup(u);
    }));
  }
  curl_url_cleanup(peer_base);
  auto s = bench::spread(ours), p = bench::spread(peer);
  std::printf("%-22s %6zu bytes  %8.0f / %8.0f / %8.0f ns  curl %8.0f / %8.0f / %8.0f ns  %.2fx\n", name,
              address.size(), s.min, s.median, s.max, p.min, p.median, p.max, s.median / p.median);
}

}  // namespace

int main() {
  std::printf("url_parse per call, min / median / max of 7 runs, beside libcurl's URL API; last column the ratio "
              "of medians (ours / curl); load %s\n",
              bench::load_average().c_str());
  run("ascii page", 200000, "https://www.example.com/platform/editor/index.html?project=42&x=y#canvas");
  run("utf-8 path and query", 200000, "https://example.com/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac?q=\xf0\x9f\x98\x80#\xc3\xa9");
  run("ill-formed bytes", 200000, "https://example.com/a\xe2\x82/b\xff\xfe/c\xf0\x9f\x98?q=\xc3#\xed\xa0\x80");
  run("utf-8 host (idna)", 100000, "https://b\xc3\xbc\x63her.example/x");
  std::string long_query = "https://example.com/search?q=";
  for (int i = 0; i < 1024; ++i) long_query += "abc\xc3\xa9xyz";
  run("long utf-8 query", 5000, long_query);
  run("relative on a base", 200000, "../../e/f\xc3\xa9?z", "https://example.com/a/b/c/d?x#y");
  std::printf("load after: %s\n", bench::load_average().c_str());
  return 0;
}
