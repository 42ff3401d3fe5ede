// Gets and puts of 4 KiB and 1 MiB bodies, each beside the plain cost of the same work
// measured in the same run (open/read/close of the body file; hashing the bytes and writing
// a file), as min/median/max of the ratio over several runs; a 100-byte put of a stored body
// beside its file-system calls alone; then the latency of the first put of a process over
// 100,000 stored bodies beside the listing it once waited for.
#include <cstring>
#ifdef __linux__
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#endif

#include "cache/get_put.h"
#include "cache/ops.h"
#include "cache/store.h"
#include "cache_bench_util.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "support/sha256.h"

using namespace tarvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 7;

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

std::string make_body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  return body;
}

// goal 0: none.
void print(const char* what, const std::vector<double>& ours, const char* peer_name, const std::vector<double>& peer,
           const std::vector<double>& ratios, double goal) {
  const auto o = bench::spread(ours), p = bench::spread(peer), r = bench::spread(ratios);
  std::printf("%-14s %8.1f us   %-10s %8.1f us   ratio min/median/max %.2f/%.2f/%.2f", what, o.median * 1e6,
              peer_name, p.median * 1e6, r.min, r.median, r.max);
  if (goal > 0) std::printf(" (goal <= %.1f)", goal);
  std::printf("\n");
}

std::size_t sink = 0;

void bench_get(std::size_t size, int per_run, double goal, const char* label) {
  const std::string body = make_body(size);
  const std::string key = "/lib/mw/objects/bench-" + std::to_string(size);
  if (!cache::cache_put(cache::Meta{key, "", "model/gltf-binary", "\"e\"", true, false}, body)) std::exit(1);
  const std::string blob = *cache::blob_path(support::sha256_hex(body));
  std::vector<double> ours, peer, ratios;
  for (int run = 0; run < kRuns; ++run) {
    std::vector<double> get_t, read_t;
    for (int i = 0; i < per_run; ++i) {
      auto t0 = Clock::now();
      sink += cache::mw_cache_get_job(key).size();
      get_t.push_back(bench::seconds_since(t0));
      t0 = Clock::now();
      sink += plain_read(blob).size();
      read_t.push_back(bench::seconds_since(t0));
    }
    ours.push_back(bench::median(get_t));
    peer.push_back(bench::median(read_t));
    ratios.push_back(ours.back() / peer.back());
  }
  print(label, ours, "plain read", peer, ratios, goal);
}

void bench_put(const std::string& home, std::size_t size, int per_run, const char* label) {
  std::string body = make_body(size);
  const std::string plain_dir = home + "/plain/";
  std::vector<double> ours, peer, ratios;
  for (int run = 0; run < kRuns; ++run) {
    std::filesystem::create_directories(plain_dir);
    std::vector<double> put_t, write_t;
    for (int i = 0; i < per_run; ++i) {
      std::memcpy(body.data(), &i, sizeof i);
      std::memcpy(body.data() + 4, &run, sizeof run);
      body[8] = 'p';
      auto t0 = Clock::now();
      if (!cache::cache_put(cache::Meta{"/lib/mw/objects/" + std::to_string(i), "", "t", "", false, false}, body))
        std::exit(1);
      put_t.push_back(bench::seconds_since(t0));
      body[8] = 'q';  // another new body for the plain write
      t0 = Clock::now();
      plain_hash_and_write(plain_dir, body);
      write_t.push_back(bench::seconds_since(t0));
    }
    ours.push_back(bench::median(put_t));
    peer.push_back(bench::median(write_t));
    ratios.push_back(ours.back() / peer.back());
    // Room for the next run; the count becomes 0, so no put lists the folder.
    if (!cache::cache_clear()) std::exit(1);
    std::filesystem::remove_all(plain_dir);
  }
  print(label, ours, "hash+write", peer, ratios, 0);
}

#ifdef __linux__
// A put of a stored body again under its key: the body is only looked for and the meta file is
// replaced. Beside it, its file-system calls alone (look for the body; open, size, read and
// close the old meta; create, write and close the new one under a temporary name; swap it in
// and remove the old one), and the same with a rename over the old meta, which ext4 makes
// write the new file out first.
void bench_put_again() {
  const std::string body = make_body(100);
  const std::string key = "/lib/mw/objects/again";
  const cache::Meta meta{key, "", "application/octet-stream", "", true, false};
  if (!cache::cache_put(meta, body)) std::exit(1);
  const std::string blob = *cache::blob_path(support::sha256_hex(body));
  const std::string dir = *cache::cache_folder() + "/plain-again/";
  std::filesystem::create_directories(dir);
  const std::string json = cache::meta_to_json(meta);
  // Each way replaces a meta file of its own: a file renamed over another is still being
  // written out when the next step would remove it.
  auto replace = [&](const std::string& name, bool swap) {
    const std::string target = dir + name + ".json", temp = dir + name + ".tmp";
    struct stat st;
    sink += ::stat(blob.c_str(), &st) == 0;
    char buf[8192];
    int f = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (f >= 0) {
      sink += ::fstat(f, &st) == 0;
      sink += static_cast<std::size_t>(::read(f, buf, sizeof buf));
      ::close(f);
    }
    f = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    sink += static_cast<std::size_t>(::write(f, json.data(), json.size()));
    ::close(f);
    if (swap && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
      ::unlink(temp.c_str());
    else
      ::rename(temp.c_str(), target.c_str());
  };
  replace("swapped", true);
  replace("renamed", false);
  std::vector<double> ours, plain, over, ratios;
  for (int run = 0; run < kRuns; ++run) {
    std::vector<double> put_t, plain_t, over_t;
    for (int i = 0; i < 300; ++i) {
      auto t0 = Clock::now();
      if (!cache::cache_put(meta, body)) std::exit(1);
      put_t.push_back(bench::seconds_since(t0));
      t0 = Clock::now();
      replace("swapped", true);
      plain_t.push_back(bench::seconds_since(t0));
      t0 = Clock::now();
      replace("renamed", false);
      over_t.push_back(bench::seconds_since(t0));
    }
    ours.push_back(bench::median(put_t));
    plain.push_back(bench::median(plain_t));
    over.push_back(bench::median(over_t));
    ratios.push_back(ours.back() / plain.back());
  }
  print("put again 100 B:", ours, "its calls", plain, ratios, 0);
  const auto o = bench::spread(over);
  std::printf("  the same calls renaming over the old meta: min/median/max %.1f/%.1f/%.1f us\n", o.min * 1e6,
              o.median * 1e6, o.max * 1e6);
  std::filesystem::remove_all(dir);
}
#endif

void forget_count() {
  cache::settle_count();
  std::lock_guard lock(cache::cache_total().lock);
  cache::cache_total().count.reset();
}

// The first put of a process over 100,000 stored bodies, beside what it used to wait for: the
// listing of every body (count_new_body still waits for it) and a put once the count is known.
void bench_first_put() {
  if (!cache::cache_clear()) std::exit(1);
  const std::string blobs = *cache::cache_folder() + "/blobs/";
  std::filesystem::create_directories(blobs);
  constexpr int kFiles = 100000;
  for (int i = 0; i < kFiles; ++i) {
    char name[65];
    std::snprintf(name, sizeof name, "%064x", i);
    if (!platform::File::create(blobs + name)) std::exit(1);
  }
  std::string body = make_body(4096);
  std::vector<double> first, waited, known;
  for (int run = 0; run < kRuns; ++run) {
    body[0] = static_cast<char>('a' + run);
    forget_count();
    auto t0 = Clock::now();
    if (!cache::cache_put(cache::Meta{"/lib/mw/first", "", "t", "", false, false}, body)) std::exit(1);
    first.push_back(bench::seconds_since(t0));

    forget_count();
    t0 = Clock::now();
    sink += cache::count_new_body(0);
    body[1] = 'w';
    if (!cache::cache_put(cache::Meta{"/lib/mw/waited", "", "t", "", false, false}, body)) std::exit(1);
    waited.push_back(bench::seconds_since(t0));
    body[1] = 'k';
    t0 = Clock::now();
    if (!cache::cache_put(cache::Meta{"/lib/mw/known", "", "t", "", false, false}, body)) std::exit(1);
    known.push_back(bench::seconds_since(t0));
    body[1] = 0;
  }
  const auto f = bench::spread(first), w = bench::spread(waited), k = bench::spread(known);
  std::printf("first put over 100,000 bodies: min/median/max %.2f/%.2f/%.2f ms;\n"
              "  waiting for the listing (as before): %.1f/%.1f/%.1f ms; with a count: %.2f ms median\n",
              f.min * 1e3, f.median * 1e3, f.max * 1e3, w.min * 1e3, w.median * 1e3, w.max * 1e3, k.median * 1e3);
  cache::settle_count();
}

}  // namespace

// Optional argument: only one part ("get", "put" or "first").
int main(int argc, char** argv) {
  const std::string home = bench::fresh_data_home();
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "get") {
    bench_get(4096, 3000, 2.0, "get 4 KiB:");
    bench_get(1 << 20, 400, 1.2, "get 1 MiB:");
  }
  if (only.empty() || only == "put") {
    bench_put(home, 4096, 1000, "put new 4 KiB:");
    bench_put(home, 1 << 20, 100, "put new 1 MiB:");
#ifdef __linux__
    bench_put_again();
#endif
  }
  if (only.empty() || only == "first") bench_first_put();
  std::filesystem::remove_all(home);
  return sink == 0;
}
