// A get of a stored 1 MiB body and a put of a new one, each beside the plain cost of the same
// work measured in the same run: reading the file; hashing the bytes and writing the file.
#include <cstring>

#include "cache/get_put.h"
#include "cache/store.h"
#include "cache_bench_util.h"
#include "platform/file.h"
#include "support/sha256.h"

using namespace tarvel;
using Clock = std::chrono::steady_clock;

namespace {

// Open, size, one read, close: the file handle is a thin layer over the system calls.
std::string plain_read(const std::string& path) {
  std::string out;
  auto file = platform::File::open_read(path);
  if (!file) return out;
  auto info = file->info();
  if (info) (void)file->append_up_to(out, info->size);
  return out;
}

void plain_hash_and_write(const std::string& path, const std::string& body) {
  const std::string sha = support::sha256_hex(body);
  auto file = platform::File::create(path + sha.substr(0, 8));
  if (file) (void)file->write_all(body);
}

}  // namespace

int main() {
  const std::string home = bench::fresh_data_home();
  constexpr std::size_t kSize = 1 << 20;
  std::string body(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);

  // Get.
  const std::string key = "/lib/mw/objects/bench.glb";
  if (!cache::cache_put(cache::Meta{key, "", "model/gltf-binary", "\"e\"", true, false}, body)) return 1;
  const std::string blob = *cache::blob_path(support::sha256_hex(body));
  std::vector<double> get_t, read_t;
  std::size_t sink = 0;
  for (int i = 0; i < 3000; ++i) {
    auto t0 = Clock::now();
    sink += cache::mw_cache_get_job(key).size();
    get_t.push_back(bench::seconds_since(t0));
    t0 = Clock::now();
    sink += plain_read(blob).size();
    read_t.push_back(bench::seconds_since(t0));
  }
  const double g = bench::median(get_t), r = bench::median(read_t);
  std::printf("get 1 MiB:        %8.1f us   plain read %8.1f us   ratio %.2f (goal <= 1.3)\n", g * 1e6, r * 1e6, g / r);

  // Put of a new body.
  const std::string plain_dir = home + "/plain/";
  std::filesystem::create_directories(plain_dir);
  std::vector<double> put_t, write_t;
  for (int i = 0; i < 400; ++i) {
    std::memcpy(body.data(), &i, sizeof i);
    body[8] = 'p';
    auto t0 = Clock::now();
    if (!cache::cache_put(cache::Meta{"/lib/mw/objects/" + std::to_string(i), "", "t", "", false, false}, body)) return 1;
    put_t.push_back(bench::seconds_since(t0));
    body[8] = 'q';  // another new body for the plain write
    t0 = Clock::now();
    plain_hash_and_write(plain_dir, body);
    write_t.push_back(bench::seconds_since(t0));
  }
  const double p = bench::median(put_t), w = bench::median(write_t);
  std::printf("put new 1 MiB:    %8.1f us   hash+write %8.1f us   ratio %.2f (goal <= 1.3)\n", p * 1e6, w * 1e6, p / w);
  std::filesystem::remove_all(home);
  return sink == 0;
}
