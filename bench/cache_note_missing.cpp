// mw_cache_note_job of 20,000 notes (first on an empty cache, then again: nothing to write)
// and mw_cache_missing_job of 20,000 hashes, each next to a peer doing the same file work with
// plain library calls: 20,000 small files written each to a temporary name and renamed over
// (in folders by the first two hex digits of a hash of the key), the same files read back
// whole, and 20,000 existence checks of which a tenth find a file. Runs alternate; prints
// min/median/max and the ratio of medians.  Usage: bench_cache_note_missing [runs, default 5]
#include <fstream>

#include "cache/get_put.h"
#include "cache/ops.h"
#include "cache_bench_util.h"
#include "support/sha256.h"

using namespace tarvel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Figures {
  std::vector<double> fresh, again, missing;
};

void peer_write(const fs::path& root, const std::vector<cache::Note>& notes) {
  for (const auto& n : notes) {
    const std::string h = support::sha256_hex(n.key);
    const fs::path folder = root / "meta" / h.substr(0, 2);
    const fs::path target = folder / (h + ".json");
    const std::string text = "{\"etag\":\"\\\"" + n.hash + "\\\"\",\"feed\":true,\"immutable\":false,\"sha\":\"" + n.hash +
                             "\",\"type\":\"" + n.type + "\",\"url\":\"" + n.key + "\"}";
    const fs::path tmp = folder / (h + ".tmp");
    std::ofstream out(tmp, std::ios::binary);
    if (!out) {
      fs::create_directories(folder);
      out.open(tmp, std::ios::binary);
    }
    out << text;
    out.close();
    fs::rename(tmp, target);
  }
}

std::size_t peer_read(const fs::path& root, const std::vector<cache::Note>& notes) {
  std::size_t bytes = 0;
  for (const auto& n : notes) {
    const std::string h = support::sha256_hex(n.key);
    std::ifstream in(root / "meta" / h.substr(0, 2) / (h + ".json"), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes += text.find(n.hash) != std::string::npos;
  }
  return bytes;
}

std::size_t peer_missing(const fs::path& root, const std::vector<std::string>& hashes) {
  std::size_t missing = 0;
  for (const auto& h : hashes) missing += !fs::exists(root / "blobs" / h.substr(0, 2) / h);
  return missing;
}

void line(const char* name, const std::vector<double>& ours, const std::vector<double>& peer, double per) {
  auto o = bench::spread(ours), p = bench::spread(peer);
  std::printf("%-24s ours %7.1f / %7.1f / %7.1f ms   peer %7.1f / %7.1f / %7.1f ms   ours/peer %.2f  (%.1f us each)\n",
              name, o.min * 1e3, o.median * 1e3, o.max * 1e3, p.min * 1e3, p.median * 1e3, p.max * 1e3,
              o.median / p.median, o.median * 1e6 / per);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<cache::Note> notes;
  std::vector<std::string> hashes;
  for (int i = 0; i < 20000; ++i) {
    const std::string h = support::sha256_hex("object " + std::to_string(i));
    notes.push_back({"/platform/mosswright/api/objects/" + std::to_string(i) + "/file", h, "model/gltf-binary"});
    hashes.push_back(h);
  }
  std::printf("20,000 notes and hashes, %d runs; load %s\n", runs, bench::load_average().c_str());
  Figures ours, peer;
  for (int r = 0; r < runs; ++r) {
    const std::string home = bench::fresh_data_home();
    // A tenth of the bodies are stored.
    for (int i = 0; i < 20000; i += 10)
      if (!cache::cache_put(cache::Meta{"/lib/mw/s/" + std::to_string(i), "", "", "", false, false},
                            "object " + std::to_string(i)))
        return 1;
    auto t0 = Clock::now();
    if (!cache::mw_cache_note_job(notes)) return 1;
    ours.fresh.push_back(bench::seconds_since(t0));
    t0 = Clock::now();
    if (!cache::mw_cache_note_job(notes)) return 1;
    ours.again.push_back(bench::seconds_since(t0));
    t0 = Clock::now();
    const auto missing = cache::mw_cache_missing_job(hashes);
    ours.missing.push_back(bench::seconds_since(t0));

    const fs::path root = fs::path(home) / "peer";
    for (int i = 0; i < 20000; i += 10) {
      fs::create_directories(root / "blobs" / hashes[i].substr(0, 2));
      std::ofstream(root / "blobs" / hashes[i].substr(0, 2) / hashes[i]) << "object " << i;
    }
    t0 = Clock::now();
    peer_write(root, notes);
    peer.fresh.push_back(bench::seconds_since(t0));
    t0 = Clock::now();
    const std::size_t read = peer_read(root, notes);
    peer.again.push_back(bench::seconds_since(t0));
    t0 = Clock::now();
    const std::size_t peer_missed = peer_missing(root, hashes);
    peer.missing.push_back(bench::seconds_since(t0));
    if (read != notes.size() || peer_missed != 18000 || missing.size() != 18000) {
      std::fprintf(stderr, "counts differ: read %zu, peer missing %zu, ours missing %zu\n", read, peer_missed,
                   missing.size());
      return 1;
    }
    std::filesystem::remove_all(home);
  }
  line("note 20,000 (new)", ours.fresh, peer.fresh, 20000);
  line("note 20,000 (unchanged)", ours.again, peer.again, 20000);
  line("missing 20,000 hashes", ours.missing, peer.missing, 20000);
  std::printf("load %s\n", bench::load_average().c_str());
  return 0;
}
