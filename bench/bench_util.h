#pragma once
// What every benchmark prints: min/median/max of its runs and the load it saw.
#include <algorithm>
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
