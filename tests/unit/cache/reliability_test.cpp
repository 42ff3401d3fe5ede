// What users of a cache rely on: no torn files, no lost puts, no body under the wrong key,
// and damage on disk read as a miss.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/os/files.h"
#include "platform/os/system.h"
#include "cache/get_put.h"
#include "cache/ops.h"
#include "cache/store.h"
#include "cache_env.h"
#include "support/sha256.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using testing::CacheTest;
using testing::meta_for;

// A decoded get reply; hit stays false for an empty reply, which is how a miss comes back.
struct Reply {
  bool hit = false;
  cache::Meta meta;
  std::string body;
};

// The reply is a four-byte little-endian length, that many bytes of meta JSON, then the body. For
// example, the bytes 2A 00 00 00 mean 42 JSON bytes from offset 4 and a body from offset 46. A
// malformed reply records a failure and reads as a miss.
Reply decode(const std::string& reply) {
  Reply r;
  if (reply.empty()) return r;
  if (reply.size() < 4) {
    ADD_FAILURE() << "short reply";
    return r;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(reply.data());
  const std::uint32_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  // Widening to size_t first keeps 4 + n from wrapping in 32 bits.
  if (4 + static_cast<std::size_t>(n) > reply.size()) {
    ADD_FAILURE() << "length past the end";
    return r;
  }
  auto m = cache::parse_meta(reply.substr(4, n));
  if (!m) {
    ADD_FAILURE() << m.error();
    return r;
  }
  r.hit = true;
  r.meta = *m;
  r.body = reply.substr(4 + n);
  return r;
}

// The body starts with key|thread|round| so a reader can tell which key and put wrote it, then is
// padded with a letter from thread and round. If size is below the prefix length, the prefix stays
// whole. For example, thread 1 in round 2 pads with 'd'.
std::string body_for(const std::string& key, int thread, int round, std::size_t size) {
  std::string b = key + "|" + std::to_string(thread) + "|" + std::to_string(round) + "|";
  b.resize(std::max(size, b.size()), static_cast<char>('a' + (thread + round) % 26));
  return b;
}

TEST_F(CacheTest, SixtyFourThreadsPuttingAndGettingLoseNothing) {
  constexpr int kThreads = 64, kRounds = 25;
  std::atomic<int> puts{0};
  std::vector<std::thread> threads;
  std::vector<std::string> last_own(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Seeding by the thread number makes each thread's keys and sizes repeat from run to run.
      std::mt19937 rng(t);
      for (int r = 0; r < kRounds; ++r) {
        // Even rounds write one of eight keys that every thread shares, while odd rounds write a
        // key only this thread uses, so its last body is known.
        const bool shared = r % 2 == 0;
        const std::string key = shared ? "/lib/mw/shared/" + std::to_string(rng() % 8)
                                       : "/platform/mosswright/own/" + std::to_string(t);
        const std::string body = body_for(key, t, r, rng() % 70000);
        auto put = cache::cache_put(meta_for(key, "t/" + std::to_string(t)), body);
        if (!put) {
          ADD_FAILURE() << put.error();
          continue;
        }
        ++puts;
        // On a shared key another thread may put in between, so only the prefix and the hash are
        // checked there.
        if (!shared) last_own[t] = body;
        const Reply got = decode(cache::mw_cache_get_job(key));
        if (!got.hit) {
          ADD_FAILURE() << "miss right after a put of " << key;
          continue;
        }
        EXPECT_EQ(got.meta.url, key);
        EXPECT_EQ(got.meta.sha, support::sha256_hex(got.body));
        EXPECT_EQ(got.body.substr(0, key.size() + 1), key + "|");
        if (!shared) {
          EXPECT_EQ(got.body, body);
        }
      }
    });
  for (auto& th : threads) th.join();

  // Every body put is a distinct, whole file; no temporary file is left.
  const cache::CacheInfo info = cache::cache_info();
  // Thread and round in each prefix make every body distinct, so each successful put adds exactly
  // one file.
  EXPECT_EQ(info.files, static_cast<std::uint64_t>(puts.load()));
  const auto listed = cache::list_blobs();
  ASSERT_TRUE(listed);
  for (const auto& b : *listed) {
    const std::string name = platform::path_utf8(platform::utf8_path(b.path).filename());
    ASSERT_TRUE(cache::is_hash_text(name)) << name;
    // A body's file name must be the hash of its whole content.
    EXPECT_EQ(support::sha256_hex(*platform::read_file(b.path)), name);
  }
  for (int t = 0; t < kThreads; ++t) {
    auto hit = cache::cache_get("/platform/mosswright/own/" + std::to_string(t));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->body, last_own[t]);
  }
}

TEST_F(CacheTest, ReadersNeverSeeAHalfWrittenFile) {
  const std::string key = "/lib/godot/engine.pck";
  // A 1 MiB body is stored first so readers can hit from the start.
  ASSERT_TRUE(cache::cache_put(meta_for(key), body_for(key, 0, 0, 1 << 20)));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        const Reply got = decode(cache::mw_cache_get_job(key));
        // The key always holds some version, so a miss counts as torn as well.
        if (!got.hit || got.meta.url != key || got.meta.sha != support::sha256_hex(got.body)) ++torn;
        ++reads;
      }
    });
  std::vector<std::thread> writers;
  for (int w = 1; w <= 2; ++w)
    writers.emplace_back([&, w] {
      for (int r = 0; r < 30; ++r) {
        // Each writer and round gives a different body of a slightly different size, so every put
        // replaces both the body and the meta.
        auto put = cache::cache_put(meta_for(key, "v" + std::to_string(r)), body_for(key, w, r, (1 << 20) + r));
        EXPECT_TRUE(put) << put.error();
      }
    });
  for (auto& th : writers) th.join();
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
}

TEST_F(CacheTest, HitsStayWholeWhileTheCacheIsCleared) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; !stop; ++r) {
        const std::string key = "/lib/mw/c/" + std::to_string(r % 5);
        (void)cache::cache_put(meta_for(key), body_for(key, t, r, 20000 + r % 5000));  // may fail mid-clear
        const Reply got = decode(cache::mw_cache_get_job(key));
        if (!got.hit) continue;
        ++hits;
        if (got.meta.url != key || got.meta.sha != support::sha256_hex(got.body) || got.body.rfind(key + "|", 0) != 0) ++bad;
      }
    });
  // Forty clears, 5 ms apart, race the putting threads.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (void)cache::cache_clear();  // a removal racing new files may fail; the next round retries
  }
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(hits, 0);
}

// Every meta file parses and names its own key; every body's name is its content's hash.
void expect_store_consistent(const std::string& cache) {
  int metas = 0, bodies = 0;
  if (fs::exists(cache + "/urls"))
    for (const auto& e : fs::directory_iterator(cache + "/urls")) {
      const std::string name = platform::path_utf8(e.path().filename());
      if (e.path().extension() != ".json") continue;  // a leftover temporary file is allowed
      auto m = cache::parse_meta_bytes(*platform::read_file(e.path()));
      ASSERT_TRUE(m) << name << ": " << m.error();
      // A meta file is named by the hash of its own key.
      EXPECT_EQ(name, support::sha256_hex(m->url) + ".json");
      ++metas;
    }
  if (fs::exists(cache + "/blobs"))
    for (const auto& e : fs::directory_iterator(cache + "/blobs")) {
      const std::string name = platform::path_utf8(e.path().filename());
      // Names that are not a hash, such as temporary files, are skipped.
      if (!cache::is_hash_text(name)) continue;
      EXPECT_EQ(support::sha256_hex(*platform::read_file(e.path())), name);
      ++bodies;
    }
  // At least one file must have been checked, so an empty store cannot pass.
  EXPECT_GT(metas + bodies, 0);
}

// Ends this process at once, as a kill from outside would, wherever its threads are.
[[noreturn]] void kill_self() {
#ifdef _WIN32
  // Exit code 137 is the one AKilledPutLeavesEveryTargetOldOrNew expects from a killed child.
  TerminateProcess(GetCurrentProcess(), 137);
#else
  ::kill(::getpid(), SIGKILL);
#endif
  // Reached only if the kill call returned.
  std::abort();
}

// The id of a process that runs and is not this one.
std::uint64_t another_running_process() {
#ifdef _WIN32
  // Takes the first process in the snapshot, other than id 0 and this process, that still runs.
  std::uint64_t found = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more && !found; more = Process32NextW(snap, &e))
    if (e.th32ProcessID != 0 && e.th32ProcessID != GetCurrentProcessId() && platform::process_is_running(e.th32ProcessID))
      found = e.th32ProcessID;
  CloseHandle(snap);
  return found;
#else
  // Process id 1 always exists on these systems, and it is never this test.
  return 1;
#endif
}

// The child roles of the tests below: this program run again with only this test and a role.
TEST(CacheChild, Role) {
  const char* role = std::getenv("TARVEL_CACHE_CHILD");
  if (!role) GTEST_SKIP() << "only run as a child process";
  // The "pid" role prints its id and ends, which gives the parent an id that is dead once the
  // child exits.
  if (std::string(role) == "pid") {
    std::printf("PID %lu\n", static_cast<unsigned long>(platform::current_process_id()));
    std::fflush(stdout);
    return;
  }
  // "put": puts without end; once one put is whole, a timer kills the process in a later one.
  const int round = std::atoi(std::getenv("TARVEL_CACHE_ROUND"));
  // Delay before the kill, in milliseconds, as chosen by the parent.
  const int after_ms = std::atoi(std::getenv("TARVEL_CACHE_KILL_MS"));
  // Seeded by the round, so each round's keys and sizes repeat.
  std::mt19937 crng(round);
  for (int r = 0;; ++r) {
    const std::string key = "/lib/mw/k" + std::to_string(crng() % 4);
    (void)cache::cache_put(meta_for(key, std::to_string(r)), body_for(key, round, r, 10000 + crng() % 400000));
    // The timer starts only after the first put returns, so at least one whole put is on disk
    // before the kill lands in a later one.
    if (r == 0)
      std::thread([after_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        kill_self();
      }).detach();
  }
}

TEST_F(CacheTest, AKilledPutLeavesEveryTargetOldOrNew) {
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    const auto run = testing::run_child(
        testing::self_program(), {"--gtest_filter=CacheChild.Role"},
        {{"TARVEL_CACHE_CHILD", "put"}, {"TARVEL_CACHE_ROUND", std::to_string(round)},
         {"TARVEL_CACHE_KILL_MS", std::to_string(rng() % 100)}});
    ASSERT_TRUE(run.started);
    // 137 shows the child was killed rather than failing or ending on its own.
    ASSERT_EQ(run.exit_code, 137) << run.output;
    // Each round checks the store left by the rounds so far, since the cache folder is not cleared
    // between them.
    expect_store_consistent(cache_dir());
    for (int k = 0; k < 4; ++k) {
      const Reply got = decode(cache::mw_cache_get_job("/lib/mw/k" + std::to_string(k)));
      if (got.hit) {
        EXPECT_EQ(got.meta.sha, support::sha256_hex(got.body));
      }
    }
  }
}

TEST_F(CacheTest, LeftoversOfKilledWritesGoAtTheFirstCount) {
  // The id of a process that has ended.
  const auto run = testing::run_child(testing::self_program(), {"--gtest_filter=CacheChild.Role"},
                                      {{"TARVEL_CACHE_CHILD", "pid"}});
  // The child's id is read from its printed "PID" line.
  const auto at = run.output.find("PID ");
  ASSERT_NE(at, std::string::npos) << run.output;
  const std::string running = std::to_string(another_running_process());
  const std::string h(64, 'a'), dead = std::to_string(std::stoul(run.output.substr(at + 4))),
                    self = std::to_string(platform::current_process_id());
  // Stale names are a hash, ".tmp" and the dead id, optionally followed by "_2", in either folder.
  const std::vector<std::string> stale = {blobs_dir() + "/" + h + ".tmp" + dead, blobs_dir() + "/" + h + ".tmp" + dead + "_2",
                                          urls_dir() + "/" + h + ".tmp" + dead};
  const std::vector<std::string> kept = {
      blobs_dir() + "/" + h + ".tmp" + self,        // a write of this process
      blobs_dir() + "/" + h + ".tmp" + running,     // of a running process
      blobs_dir() + "/" + h + ".tmp" + dead + "x",  // not one of our names
      blobs_dir() + "/" + h + ".tmp" + dead + "_",  //
      blobs_dir() + "/notahash.tmp" + dead,         //
      blobs_dir() + "/" + h,                        // a body
  };
  for (const auto& f : stale) testing::spit(f, "part");
  for (const auto& f : kept) testing::spit(f, "part");
  // This put sets off the first count, which removes the leftovers of the dead process.
  ASSERT_TRUE(cache::cache_put(meta_for("/lib/mw/a"), "body"));
  cache::settle_count();  // the first count runs beside the put
  for (const auto& f : stale) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(std::filesystem::exists(f)) << f;
}

TEST_F(CacheTest, DamagedFilesReadAsMisses) {
  const std::string key = "/lib/mw/obj";
  ASSERT_TRUE(cache::cache_put(meta_for(key), "the body"));
  const std::string meta_file = *cache::meta_path(key);
  const std::string blob = *cache::blob_path(support::sha256_hex("the body"));

  const std::string good = testing::slurp(meta_file);
  // The damaged forms are a truncated file, all zero bytes, a sha that is not a hash, and JSON
  // null.
  for (std::string damaged : {good.substr(0, good.size() / 2), std::string(good.size(), '\0'),
                              std::string("{\"url\":\"/lib/mw/obj\",\"sha\":\"zz\"}"), std::string("null")}) {
    testing::spit(meta_file, damaged);
    EXPECT_EQ(cache::mw_cache_get_job(key), "");
    EXPECT_FALSE(cache::cache_get(key));
  }
  // A damaged meta file is simply replaced by the next put.
  ASSERT_TRUE(cache::cache_put(meta_for(key), "the body"));
  EXPECT_TRUE(decode(cache::mw_cache_get_job(key)).hit);

  fs::remove(blob);
  // A folder where the body file should be reads as a miss.
  fs::create_directory(blob);
  EXPECT_EQ(cache::mw_cache_get_job(key), "");
  // The hash is not reported missing, because something sits under its name.
  EXPECT_TRUE(cache::mw_cache_missing_job({support::sha256_hex("the body")}).empty());  // something is there
}

}  // namespace
}  // namespace tarvel
