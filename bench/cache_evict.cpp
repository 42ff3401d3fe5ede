// One eviction over 100,000 stored bodies at the real limit, next to a peer doing the same
// file work with plain library calls: list the folder with each file's size and time, sort
// oldest first, remove files until the rest total at most the same target. The bodies are
// sparse files, so their sizes count without writing gigabytes. Each run makes both folders
// afresh.  Usage: bench_cache_evict [runs, default 3]
#include "cache/get_put.h"
#include "cache/store.h"
#include "cache_bench_util.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "support/hex.h"

using namespace tarvel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 100000;
constexpr std::uint64_t kSize = cache::CACHE_MAX / kFiles + 1;  // just over the limit in all

bool fill(const std::string& folder) {
  fs::create_directories(folder);
  const auto base = std::chrono::system_clock::now() - std::chrono::hours(24 * 10);
  for (int i = 0; i < kFiles; ++i) {
    // Names in an order unrelated to age, as hashes are.
    const std::uint64_t mixed = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ULL;
    const std::string name = support::to_hex(std::string(reinterpret_cast<const char*>(&mixed), 8)) + std::string(48, '0');
    const std::string path = folder + name;
    if (!platform::File::create(path)) return false;
    std::error_code ec;
    fs::resize_file(path, kSize, ec);
    if (ec || !platform::set_modified(path, base + std::chrono::seconds(i))) return false;
  }
  return true;
}

std::size_t peer_evict(const fs::path& folder) {
  struct Entry {
    fs::file_time_type time;
    std::uintmax_t size;
    fs::path path;
  };
  std::vector<Entry> all;
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    all.push_back({e.last_write_time(), e.file_size(), e.path()});
    total += all.back().size;
  }
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
  std::size_t removed = 0;
  for (const auto& e : all) {
    if (total <= cache::kCacheEvictTo) break;
    std::error_code ec;
    if (fs::remove(e.path, ec)) {
      total -= e.size;
      ++removed;
    }
  }
  return removed;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::printf("eviction over %d bodies, %d runs; load %s\n", kFiles, runs, bench::load_average().c_str());
  std::vector<double> list, ours, peer;
  std::size_t ours_removed = 0, peer_removed = 0;
  for (int r = 0; r < runs; ++r) {
    const std::string home = bench::fresh_data_home();
    const std::string blobs = *cache::cache_folder() + "/blobs/";
    const std::string other = home + "/peer/";
    if (!fill(blobs) || !fill(other)) return 1;
    auto t0 = Clock::now();
    const auto listed = cache::list_blobs();
    list.push_back(bench::seconds_since(t0));
    std::uint64_t total = 0;
    for (const auto& b : *listed) total += b.size;
    {
      std::lock_guard lock(cache::cache_total().lock);
      cache::cache_total().count = total - kSize;  // as if the new body were the last one written
    }
    t0 = Clock::now();
    cache::count_new_body(kSize);
    ours.push_back(bench::seconds_since(t0));
    ours_removed = listed->size() - cache::list_blobs()->size();
    t0 = Clock::now();
    peer_removed = peer_evict(other);
    peer.push_back(bench::seconds_since(t0));
    fs::remove_all(home);
  }
  auto l = bench::spread(list), o = bench::spread(ours), p = bench::spread(peer);
  std::printf("list %d bodies:          %7.1f / %7.1f / %7.1f ms\n", kFiles, l.min * 1e3, l.median * 1e3, l.max * 1e3);
  std::printf("eviction, ours:              %7.1f / %7.1f / %7.1f ms  (%zu removed; goal well under 1 s)\n",
              o.min * 1e3, o.median * 1e3, o.max * 1e3, ours_removed);
  std::printf("eviction, plain calls:       %7.1f / %7.1f / %7.1f ms  (%zu removed)   ours/peer %.2f\n", p.min * 1e3,
              p.median * 1e3, p.max * 1e3, peer_removed, o.median / p.median);
  std::printf("load %s\n", bench::load_average().c_str());
  return 0;
}
