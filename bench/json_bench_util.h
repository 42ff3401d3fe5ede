/*
 * Builds the feed-like JSON text that the JSON benchmarks read, appending file entries until a
 * size is reached, plus a SHA-256 hex helper keyed by a number.
 */
#pragma once
// The JSON benchmarks' document.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "support/sha256.h"

namespace tarvel::bench {

// A downloads feed with extra members, about `target` bytes.
inline std::string make_feed(std::size_t target) {
  std::string s = "{\"version\":\"27.0.0\",\"files\":[";
  // The size is checked before each entry, so the text exceeds target by less than one entry plus
  // the closing "]}"; target 0 yields {"version":"27.0.0","files":[]}.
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

}  // namespace tarvel::bench
