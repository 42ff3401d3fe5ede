// One eviction over 100,000 stored bodies at the real limit. The bodies are sparse files, so
// their sizes count without writing gigabytes.
#include "cache/get_put.h"
#include "cache/store.h"
#include "cache_bench_util.h"
#include "platform/file.h"
#include "platform/files.h"
#include "support/hex.h"

using namespace tarvel;
using Clock = std::chrono::steady_clock;

int main() {
  const std::string home = bench::fresh_data_home();
  const std::string blobs = *cache::cache_folder() + "/blobs/";
  std::filesystem::create_directories(blobs);
  constexpr int kFiles = 100000;
  constexpr std::uint64_t kSize = cache::CACHE_MAX / kFiles + 1;  // just over the limit in all
  const auto base = std::chrono::system_clock::now() - std::chrono::hours(24 * 10);
  for (int i = 0; i < kFiles; ++i) {
    // Names in an order unrelated to age, as hashes are.
    const std::uint64_t mixed = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ULL;
    const std::string name = support::to_hex(std::string(reinterpret_cast<const char*>(&mixed), 8)) + std::string(48, '0');
    const std::string path = blobs + name;
    if (!platform::File::create(path)) return 1;
    std::error_code ec;
    std::filesystem::resize_file(path, kSize, ec);
    if (ec || !platform::set_modified(path, base + std::chrono::seconds(i))) return 1;
  }
  auto t0 = Clock::now();
  const auto listed = cache::list_blobs();
  const double list_s = bench::seconds_since(t0);

  std::uint64_t total = 0;
  for (const auto& b : *listed) total += b.size;
  {
    std::lock_guard lock(cache::cache_total.lock);
    cache::cache_total.count = total - kSize;  // as if the new body were the last one written
  }
  t0 = Clock::now();
  const std::uint64_t count = cache::count_new_body(kSize);
  const double evict_s = bench::seconds_since(t0);
  const auto left = cache::list_blobs();

  std::printf("list 100,000 bodies:       %7.1f ms\n", list_s * 1e3);
  std::printf("eviction over 100,000:     %7.1f ms  (%zu removed, count %llu, goal well under 1 s)\n", evict_s * 1e3,
              listed->size() - left->size(), static_cast<unsigned long long>(count));
  std::filesystem::remove_all(home);
  return 0;
}
