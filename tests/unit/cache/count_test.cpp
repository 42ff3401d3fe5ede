// The first count of a process runs beside the puts: bodies stored meanwhile are counted once,
// the eviction it may bring catches up, and a clear meanwhile wins. Also what gets keep of the
// files they read: a meta file replaced since, or a body of another size, is read anew.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "cache/get_put.h"
#include "cache/ops.h"
#include "cache/store.h"
#include "cache_env.h"
#include "platform/os/files.h"
#include "platform/os/utf8_path.h"
#include "support/runtime.h"
#include "support/sha256.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using testing::CacheTest;
using testing::current_count;
using testing::meta_for;
using testing::spit;
using Clock = std::chrono::system_clock;

// Keeps the background count until the test runs it (at the latest when the test ends, so a
// failed assertion never leaves the count running for ever).
struct HeldCount {
  std::function<void()> job;
  ~HeldCount() { run(); }
  cache::StartCount start() {
    return [this](std::function<void()> f) { job = std::move(f); };
  }
  void run() {
    if (auto f = std::exchange(job, nullptr)) f();
  }
};

// The blobs folder as the store's own listing names it (the system's separator).
std::string listed_blobs() { return platform::utf8_path_join(cache::cache_folder().value(), "blobs"); }

std::string stored(const std::string& dir, const std::string& name, std::size_t size, Clock::time_point when) {
  const std::string path = platform::utf8_path_join(dir, name);
  spit(path, std::string(size, 'x'));
  EXPECT_TRUE(platform::set_modified(path, when));
  return path;
}

bool counting() {
  std::lock_guard lock(cache::cache_total().lock);
  return cache::cache_total().counting;
}

TEST_F(CacheTest, ABodyStoredWhileTheFirstCountRunsIsCountedOnceAndTheEvictionCatchesUp) {
  const auto t0 = Clock::now() - std::chrono::hours(10);
  const std::string a = stored(listed_blobs(), "a", 50, t0);
  const std::string b = stored(listed_blobs(), "b", 50, t0 + std::chrono::hours(1));
  const std::string c = stored(listed_blobs(), "c", 50, t0 + std::chrono::hours(2));
  HeldCount held;
  // c's put starts the count and goes on without it.
  cache::count_stored_body(c, 50, /*max=*/120, /*evict_to=*/60, held.start());
  ASSERT_TRUE(held.job);
  EXPECT_TRUE(counting());
  {
    std::lock_guard lock(cache::cache_total().lock);
    EXPECT_FALSE(cache::cache_total().count);
  }

  // d is stored before the listing runs, so the listing sees it too; 100 bytes unchecked is
  // past 120 / 64, so d's put waits for the count: it makes it itself, or a runner that takes
  // the job first does.
  const std::string d = stored(listed_blobs(), "d", 50, Clock::now());
  std::thread runner([&] {
    while (true) {
      {
        std::lock_guard lock(cache::cache_total().lock);
        if (cache::cache_total().bytes_meanwhile == 100 || !cache::cache_total().counting) break;
      }
      std::this_thread::yield();
    }
    held.run();
  });
  cache::count_stored_body(d, 50, 120, 60, held.start());
  runner.join();

  // 200 bytes, each body once: over 120, so the oldest go until 60 is reached; d, the newest, stays.
  EXPECT_FALSE(counting());
  EXPECT_EQ(current_count(), 50u);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_FALSE(fs::exists(c));
  EXPECT_TRUE(fs::exists(d));

  // From now on the count follows the puts without listing.
  const std::string e = stored(listed_blobs(), "e", 5, Clock::now());
  cache::count_stored_body(e, 5, 120, 60, held.start());
  EXPECT_EQ(current_count(), 55u);
}

// Puts past the unchecked bytes on a pool with few threads: the count's job queues behind
// puts that hold every thread, so a put that waited for the job would wait for ever.
TEST_F(CacheTest, PutsThatHoldEveryPoolThreadStillGetTheirCount) {
  for (int i = 0; i < 4; ++i) stored(listed_blobs(), "old" + std::to_string(i), 100, Clock::now() - std::chrono::hours(1));
  constexpr int kPuts = 6;
  support::BlockingPool pool(/*max_threads=*/3, std::chrono::milliseconds(10'000), /*ready_threads=*/3);
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  std::function<void()> count_job;  // also run here should the puts hang, so the pool can end
  const cache::StartCount start = [&](std::function<void()> f) {
    {
      std::lock_guard lock(m);
      count_job = f;
    }
    pool.submit(support::Work(std::move(f)));
  };
  for (int i = 0; i < kPuts; ++i)
    pool.submit(support::Work([&, i] {
      // As a put stores a body: announced, written aside and renamed in whole, so a count's
      // listing sees all of it or nothing and the put adds only what it did not see.
      const std::string name = "new" + std::to_string(i);
      const std::string path = platform::utf8_path_join(listed_blobs(), name);
      cache::begin_body_write(path);
      const std::string aside = stored(cache::cache_folder().value(), name + ".part", 10, Clock::now());
      EXPECT_TRUE(platform::rename_file(platform::utf8_path(aside), platform::utf8_path(path)));
      cache::count_stored_body(path, 10, /*max=*/640, /*evict_to=*/320, start);
      std::lock_guard lock(m);
      ++done;
      cv.notify_all();
    }));
  std::unique_lock lock(m);
  const bool all = cv.wait_for(lock, std::chrono::seconds(10), [&] { return done == kPuts; });
  EXPECT_TRUE(all) << done << " of " << kPuts << " puts finished";
  if (!all) {
    auto job = count_job;
    lock.unlock();
    job();
    lock.lock();
    cv.wait(lock, [&] { return done == kPuts; });
  }
  lock.unlock();
  EXPECT_EQ(current_count(), 400u + 10u * kPuts);
}

TEST_F(CacheTest, BodiesTheFirstListingMissedAreAddedAndAClearMeanwhileWins) {
  const auto t0 = Clock::now() - std::chrono::hours(1);
  stored(listed_blobs(), "old", 100, t0);
  const std::string first = stored(listed_blobs(), "first", 10, Clock::now());
  HeldCount held;
  cache::count_stored_body(first, 10, 1 << 20, 1 << 19, held.start());
  // A body noted but gone from the folder by the time it is listed (as one written after the
  // listing passed its name) still counts.
  const std::string missed = platform::utf8_path_join(listed_blobs(), "missed");
  cache::count_stored_body(missed, 7, 1 << 20, 1 << 19, held.start());
  held.run();
  EXPECT_EQ(current_count(), 117u);

  // A clear while the count is listing: its 0 stands, the listing's total does not.
  testing::reset_cache_total();
  cache::count_stored_body(first, 10, 1 << 20, 1 << 19, held.start());
  ASSERT_TRUE(cache::cache_clear());
  held.run();
  EXPECT_EQ(current_count(), 0u);
}

TEST_F(CacheTest, PutsBesideTheFirstCountLeaveTheCountOfWhatIsStored) {
  // Enough bodies that the listing takes a while and puts run beside it.
  for (int i = 0; i < 3000; ++i) spit(blobs_dir() + "/" + std::to_string(i), std::string(i % 7, 'b'));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) {
        // Each body under two keys: stored once, counted once. (Two threads storing the same
        // new body at once may both count it; the next eviction's listing sets that right.)
        const std::string body = "body " + std::to_string(t * 100 + k);
        for (const char* copy : {"/", "/again/"})
          if (!cache::cache_put(meta_for("/lib/mw/" + std::to_string(t) + copy + std::to_string(k)), body)) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  std::uint64_t listed = 0;
  const auto blobs = cache::list_blobs();
  for (const auto& b : *blobs) listed += b.size;
  EXPECT_EQ(current_count(), listed);
  for (int t = 0; t < 8; ++t)
    for (int k = 0; k < 20; ++k) EXPECT_FALSE(cache::mw_cache_get_job("/lib/mw/" + std::to_string(t) + "/again/" + std::to_string(k)).empty());
}

TEST_F(CacheTest, AMetaFileReplacedSinceItWasReadIsReadAnew) {
  const std::string key = "/lib/mw/kept";
  ASSERT_TRUE(cache::cache_put(meta_for(key, "type/one"), "one"));
  ASSERT_TRUE(cache::cache_put(meta_for("/lib/mw/other", "type/two"), "two"));
  const std::string file = *cache::meta_path(key);
  const auto past = Clock::now() - std::chrono::hours(1);
  ASSERT_TRUE(platform::set_modified(file, past));  // old enough to be kept
  ASSERT_EQ(cache::read_meta(key)->type, "type/one");
  ASSERT_EQ(cache::read_meta(key)->type, "type/one");

  // Replaced by a rename with a file of the same size and time: another file all the same.
  cache::Meta swapped = *cache::read_meta(key);
  swapped.type = "type/new";
  const std::string replacement = file + ".swap";
  spit(replacement, cache::meta_to_json(swapped));
  ASSERT_EQ(fs::file_size(replacement), fs::file_size(file));
  ASSERT_TRUE(platform::set_modified(replacement, past));
  fs::rename(replacement, file);
  EXPECT_EQ(cache::read_meta(key)->type, "type/new");
  EXPECT_EQ(cache::cache_get(key)->meta.type, "type/new");

  // Rewritten in place with another size; then removed.
  ASSERT_TRUE(platform::set_modified(file, past));
  ASSERT_TRUE(cache::read_meta(key));
  swapped.type = "type/longer";
  spit(file, cache::meta_to_json(swapped));
  ASSERT_TRUE(platform::set_modified(file, past));
  EXPECT_EQ(cache::read_meta(key)->type, "type/longer");
  fs::remove(file);
  EXPECT_FALSE(cache::read_meta(key));
  EXPECT_EQ(cache::mw_cache_get_job(key), "");

  // Another data folder: its own files.
  ASSERT_TRUE(cache::cache_put(meta_for(key, "type/one"), "one"));
  testing::set_data_home(platform::utf8_path(root_) / "elsewhere");
  EXPECT_FALSE(cache::read_meta(key));
  EXPECT_EQ(cache::mw_cache_get_job(key), "");
}

TEST_F(CacheTest, ABodyOfAnotherSizeThanLastReadIsReadWhole) {
  const std::string key = "/lib/mw/body";
  const std::string body(5000, 'b');
  ASSERT_TRUE(cache::cache_put(meta_for(key), body));
  ASSERT_EQ(cache::cache_get(key)->body, body);  // its size is known from here on
  const std::string blob = *cache::blob_path(support::sha256_hex(body));
  for (const std::string& now : {std::string(5001, 'l'), std::string(4999, 's'), std::string(5000, 'e'), std::string()}) {
    spit(blob, now);
    auto hit = cache::cache_get(key);
    ASSERT_TRUE(hit) << now.size();
    EXPECT_EQ(hit->body, now);
    ASSERT_TRUE(cache::cache_get(key));
  }
  fs::remove(blob);
  fs::create_directories(blob);
  EXPECT_FALSE(cache::cache_get(key));
  EXPECT_EQ(cache::mw_cache_get_job(key), "");
}

}  // namespace
}  // namespace tarvel
