#pragma once
// What every benchmark prints: min/median/max of its runs and the load it saw.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace tarvel::bench {

// The smallest, middle and largest of several runs' figures.
struct Spread {
  double min = 0, median = 0, max = 0;
};
inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// Nanoseconds a call of f, over n calls after n / 10 uncounted ones.
template <class F>
double ns_per_call(int n, F&& f) {
  for (int i = 0; i < n / 10; ++i) f();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

// The 1, 5 and 15 minute load averages, as the system shows them.
inline std::string load_average() {
  std::string out = "?";
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, f)) {
      out = buf;
      std::size_t third = 0;
      for (int i = 0; i < 3 && third != std::string::npos; ++i) third = out.find(' ', third + (i ? 1 : 0));
      if (third != std::string::npos) out.resize(third);
    }
    std::fclose(f);
  }
  return out;
}

}  // namespace tarvel::bench
