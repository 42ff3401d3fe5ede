#pragma once
// Shared pieces of the JSON benchmarks: the feed-like document, spreads and the load seen.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/sha256.h"

namespace tarvel::bench {

// A downloads feed with extra members, about `target` bytes.
inline std::string make_feed(std::size_t target) {
  std::string s = "{\"version\":\"27.0.0\",\"files\":[";
  for (std::size_t i = 0; s.size() < target; ++i) {
    if (i) s += ',';
    std::string n = std::to_string(i);
    s += "{\"file\":\"tarvel-setup-" + n + ".exe\",\"sha256\":\"" + tarvel::support::sha256_hex(n) +
         "\",\"bytes\":" + std::to_string(1000003 * i % 987654321) + ",\"notes\":\"Build " + n +
         " \\\"stable\\\" \xc3\xa9t\xc3\xa9 "
         "\\u00e9\\n\",\"tags\":[\"win\",\"x64\"]," +
         "\"meta\":{\"ratio\":" + std::to_string(i % 1000) + ".25,\"signed\":true,\"mirror\":null}}";
  }
  s += "]}";
  return s;
}

inline std::string hex64(std::size_t n) { return tarvel::support::sha256_hex(std::to_string(n)); }

struct Spread {
  double min, median, max;
};
inline Spread spread(std::vector<double> v) {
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
