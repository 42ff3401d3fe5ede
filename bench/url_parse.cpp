// Cost of one url_parse per kind of address: plain ASCII, valid UTF-8 outside ASCII (checked,
// kept), bytes that are not UTF-8 (repaired first), a long query and a relative address on a
// base. Each figure is min/median/max of several runs, next to the peer doing the same work:
// libcurl's URL API parsing the same text (bytes outside ASCII percent-encoded, as ours does)
// and writing the whole address back, rounds interleaved. Both answers are checked before any
// timing. Then the cost of a host's ASCII form against its number of labels: N and 2N labels
// outside ASCII, next to ICU converting the same host in one call.
#include <curl/curl.h>
#include <unicode/uidna.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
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

// libcurl's answer for address: the whole address written back, or none when it failed.
std::optional<std::string> peer_answer(CURLU* u, const std::string& address) {
  std::optional<std::string> answer;
  char* out = nullptr;
  if (curl_url_set(u, CURLUPART_URL, address.c_str(), CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &out, kPeerGet) == CURLUE_OK)
    answer = out;
  curl_free(out);
  return answer;
}

void check(const char* name, const char* who, const std::optional<std::string>& got, const std::string& want) {
  if (got == want) return;
  std::fprintf(stderr, "%s: %s answered %s, not %s\n", name, who, got ? got->c_str() : "nothing", want.c_str());
  std::exit(1);
}

// Our answer is ours_want and libcurl's peer_want (its own spelling of the same address).
void run(const char* name, int n, const std::string& address, const std::string& ours_want,
         const std::string& peer_want, const std::string& base_text = {}) {
  volatile std::size_t sink = 0;
  std::optional<support::Url> base;
  if (!base_text.empty()) base = *support::url_parse(base_text);
  CURLU* peer_base = curl_url();
  if (!base_text.empty()) curl_url_set(peer_base, CURLUPART_URL, base_text.c_str(), 0);
  {
    auto u = support::url_parse(address, base ? &*base : nullptr);
    check(name, "url_parse", u ? std::optional(u->href()) : std::nullopt, ours_want);
    CURLU* p = curl_url_dup(peer_base);
    check(name, "libcurl", peer_answer(p, address), peer_want);
    curl_url_cleanup(p);
  }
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

// A host of labels "\u00E4." and a last "example": its ASCII form by url_parse, next to ICU's
// UTS #46 converting the whole host in one call, with the same settings.
void run_labels(int labels, int runs) {
  std::string host, want;
  for (int i = 0; i < labels; ++i) host += "\xC3\xA4.", want += "xn--4ca.";
  host += "example";
  want += "example";
  const std::string address = "https://" + host + "/";
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  std::string out(want.size() + 64, '\0');
  auto peer = [&] {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode s = U_ZERO_ERROR;
    int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &s);
    return U_SUCCESS(s) ? std::optional(std::string(out.data(), static_cast<std::size_t>(n))) : std::nullopt;
  };
  char name[48];
  std::snprintf(name, sizeof name, "host of %d labels", labels);
  auto u = support::url_parse(address);
  check(name, "url_parse", u ? std::optional(u->href()) : std::nullopt, "https://" + want + "/");
  check(name, "ICU", peer(), want);
  volatile std::size_t sink = 0;
  std::vector<double> ours, icu;
  for (int r = 0; r < runs; ++r) {
    ours.push_back(bench::ns_per_call(1, [&] { sink = support::url_parse(address)->href().size(); }) / 1e6);
    icu.push_back(bench::ns_per_call(1, [&] { sink = peer()->size(); }) / 1e6);
  }
  uidna_close(idna);
  auto s = bench::spread(ours), p = bench::spread(icu);
  std::printf("%-22s %8zu bytes  %8.1f / %8.1f / %8.1f ms  ICU in one call %8.1f / %8.1f / %8.1f ms  %.2fx\n", name,
              address.size(), s.min, s.median, s.max, p.min, p.median, p.max, s.median / p.median);
}

}  // namespace

int main() {
  // libcurl's IDNA (libidn2) reads the host in the locale's character set.
  if (!std::setlocale(LC_ALL, "C.UTF-8")) {
    std::fprintf(stderr, "no C.UTF-8 locale: libcurl cannot convert the UTF-8 host\n");
    return 1;
  }
  std::printf("url_parse per call, min / median / max of 7 runs, beside libcurl's URL API; last column the ratio "
              "of medians (ours / curl); load %s\n",
              bench::load_average().c_str());
  const std::string page = "https://www.example.com/platform/editor/index.html?project=42&x=y#canvas";
  run("ascii page", 200000, page, page, page);
  run("utf-8 path and query", 200000, "https://example.com/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac?q=\xf0\x9f\x98\x80#\xc3\xa9",
      "https://example.com/caf%C3%A9/%E6%97%A5%E6%9C%AC?q=%F0%9F%98%80#%C3%A9",
      "https://example.com/caf%c3%a9/%e6%97%a5%e6%9c%ac?q=%f0%9f%98%80#\xc3\xa9");
  run("ill-formed bytes", 200000, "https://example.com/a\xe2\x82/b\xff\xfe/c\xf0\x9f\x98?q=\xc3#\xed\xa0\x80",
      "https://example.com/a%EF%BF%BD/b%EF%BF%BD%EF%BF%BD/c%EF%BF%BD?q=%EF%BF%BD#%EF%BF%BD%EF%BF%BD%EF%BF%BD",
      "https://example.com/a%e2%82/b%ff%fe/c%f0%9f%98?q=%c3#\xed\xa0\x80");
  run("utf-8 host (idna)", 100000, "https://b\xc3\xbc\x63her.example/x", "https://xn--bcher-kva.example/x",
      "https://xn--bcher-kva.example/x");
  std::string long_query = "https://example.com/search?q=", ours_query = long_query, peer_query = long_query;
  for (int i = 0; i < 1024; ++i) {
    long_query += "abc\xc3\xa9xyz";
    ours_query += "abc%C3%A9xyz";
    peer_query += "abc%c3%a9xyz";
  }
  run("long utf-8 query", 5000, long_query, ours_query, peer_query);
  run("relative on a base", 200000, "../../e/f\xc3\xa9?z", "https://example.com/a/e/f%C3%A9?z",
      "https://example.com/a/e/f%c3%a9?z", "https://example.com/a/b/c/d?x#y");
  std::printf("a host's ASCII form by its number of labels, ms a call, min / median / max of 5 runs\n");
  run_labels(20000, 5);
  run_labels(40000, 5);
  run_labels(80000, 5);
  std::printf("load after: %s\n", bench::load_average().c_str());
  return 0;
}
