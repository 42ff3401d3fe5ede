// mw_cache_note_job of 20,000 notes (first on an empty cache, then again: nothing to write)
// and mw_cache_missing_job of 20,000 hashes.
#include "cache/get_put.h"
#include "cache/ops.h"
#include "cache_bench_util.h"
#include "support/sha256.h"

using namespace tarvel;
using Clock = std::chrono::steady_clock;

int main() {
  const std::string home = bench::fresh_data_home();
  std::vector<cache::Note> notes;
  std::vector<std::string> hashes;
  for (int i = 0; i < 20000; ++i) {
    const std::string h = support::sha256_hex("object " + std::to_string(i));
    notes.push_back({"/platform/mosswright/api/objects/" + std::to_string(i) + "/file", h, "model/gltf-binary"});
    hashes.push_back(h);
  }
  // A tenth of the bodies are stored.
  for (int i = 0; i < 20000; i += 10)
    if (!cache::cache_put(cache::Meta{"/lib/mw/s/" + std::to_string(i), "", "", "", false, false}, "object " + std::to_string(i)))
      return 1;

  auto t0 = Clock::now();
  if (!cache::mw_cache_note_job(notes)) return 1;
  const double first = bench::seconds_since(t0);
  t0 = Clock::now();
  if (!cache::mw_cache_note_job(notes)) return 1;
  const double again = bench::seconds_since(t0);
  t0 = Clock::now();
  const auto missing = cache::mw_cache_missing_job(hashes);
  const double miss = bench::seconds_since(t0);

  std::printf("note 20,000 (new):        %7.1f ms  (%.1f us a note)\n", first * 1e3, first * 1e6 / 20000);
  std::printf("note 20,000 (unchanged):  %7.1f ms  (%.1f us a note)\n", again * 1e3, again * 1e6 / 20000);
  std::printf("missing 20,000 hashes:    %7.1f ms  (%zu missing)\n", miss * 1e3, missing.size());
  std::filesystem::remove_all(home);
  return 0;
}
