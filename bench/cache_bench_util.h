#pragma once
// Shared set-up for the cache benchmarks: a throw-away data folder and a small timer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"

namespace tarvel::bench {

inline std::string fresh_data_home() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvel-bench-XXXXXX";
  if (!::mkdtemp(templ.data())) std::abort();
  ::setenv("XDG_DATA_HOME", templ.c_str(), 1);
  return templ;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace tarvel::bench
