// Cost of one url_parse per kind of address: plain ASCII, valid UTF-8 outside ASCII (checked,
// kept), bytes that are not UTF-8 (repaired first), a long query and a relative address on a
// base. Each figure is min/median/max of several runs.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "support/url.h"

using namespace tarvel;

namespace {

void run(const char* name, int n, const std::string& address, const support::Url* base = nullptr) {
  volatile std::size_t sink = 0;
  std::vector<double> runs;
  for (int r = 0; r < 7; ++r)
    runs.push_back(bench::ns_per_call(n, [&] {
      auto u = support::url_parse(address, base);
      sink = u ? u->href().size() : 0;
    }));
  auto s = bench::spread(runs);
  std::printf("%-30s %6zu bytes  %8.0f / %8.0f / %8.0f ns\n", name, address.size(), s.min, s.median, s.max);
}

}  // namespace

int main() {
  std::printf("url_parse per call, min / median / max of 7 runs; load %s\n", bench::load_average().c_str());
  run("ascii page", 200000, "https://www.example.com/platform/editor/index.html?project=42&x=y#canvas");
  run("utf-8 path and query", 200000, "https://example.com/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac?q=\xf0\x9f\x98\x80#\xc3\xa9");
  run("ill-formed bytes", 200000, "https://example.com/a\xe2\x82/b\xff\xfe/c\xf0\x9f\x98?q=\xc3#\xed\xa0\x80");
  run("utf-8 host (idna)", 100000, "https://b\xc3\xbc\x63her.example/x");
  std::string long_query = "https://example.com/search?q=";
  for (int i = 0; i < 1024; ++i) long_query += "abc\xc3\xa9xyz";
  run("long utf-8 query", 5000, long_query);
  auto base = support::url_parse("https://example.com/a/b/c/d?x#y");
  run("relative on a base", 200000, "../../e/f\xc3\xa9?z", &*base);
  return 0;
}
