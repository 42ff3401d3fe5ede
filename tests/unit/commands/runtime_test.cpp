/*
 * Tests the blocking-job runtime: BlockingPool threads that grow on demand up to a limit, and jobs
 * from start_blocking_job that are either waited on directly or co_awaited from coroutines resumed
 * on AsyncWorkers. It also covers the failure text built when a job throws, and run_in_slices,
 * which splits an index range across the pool. Coroutine tests post a TestTask handle to the
 * workers and read results through promises or atomics, while latches keep jobs blocked so thread
 * counts can be observed.
 */
#include "support/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include "common/latch.h"
#include <stdexcept>

namespace tarvel {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to 15 s (a loaded machine is slow to run threads).
template <class F>
bool eventually(F cond) {
  // 1500 polls of 10 ms make the 15 s; the check after the loop catches a condition that turned
  // true during the last sleep.
  for (int i = 0; i < 1500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A fire-and-forget coroutine for driving awaits in tests.
struct TestTask {
  // The coroutine starts suspended, so nothing runs until post_resume resumes its handle; it
  // doesn't suspend at the end, so its frame frees itself and nobody has to destroy h.
  struct promise_type {
    TestTask get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  std::coroutine_handle<promise_type> h;
};

TestTask await_one(support::BlockingJob<int> job, std::promise<support::JobOutcome<int>>* out, std::atomic<bool>* on_worker) {
  auto r = co_await await_blocking_job(std::move(job));
  *on_worker = support::AsyncWorkers::current() != nullptr;
  out->set_value(std::move(r));
}

TEST(BlockingJobs, ValueReachesTheAwaitingTaskOnAWorker) {
  support::AsyncWorkers workers(1);
  support::BlockingPool pool(4);
  std::promise<support::JobOutcome<int>> got;
  std::atomic<bool> on_worker{false};
  auto job = support::start_blocking_job([] { return 42; }, pool);
  workers.post_resume(await_one(std::move(job), &got, &on_worker).h);
  auto r = got.get_future().get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(on_worker);
}

// With one worker, every task still starts its job: awaiting gives the worker back.
TestTask gated(testing_support::Latch* all_started, testing_support::Latch* gate, support::BlockingPool* pool, std::atomic<int>* done) {
  // Each job signals that it started, then blocks on the gate; all 20 can signal only if the
  // single worker moves on while earlier tasks await.
  auto r = co_await support::await_blocking_job(support::start_blocking_job(
      [all_started, gate] {
        all_started->count_down();
        gate->wait();
        return 1;
      },
      *pool));
  if (r) done->fetch_add(*r);
}

TEST(BlockingJobs, AwaitingHoldsNoWorker) {
  // What the jobs wait on outlives the pool, whose destructor waits for its threads.
  constexpr int n = 20;
  testing_support::Latch started(n), gate(1);
  std::atomic<int> done{0};
  support::AsyncWorkers workers(1);
  // 64 threads let all 20 jobs block at the same time.
  support::BlockingPool pool(64);
  for (int i = 0; i < n; ++i) workers.post_resume(gated(&started, &gate, &pool, &done).h);
  // Would hang here if a waiting task kept the only worker.
  started.wait();
  gate.count_down();
  EXPECT_TRUE(eventually([&] { return done == n; }));
}

TEST(BlockingJobs, ThrowingJobGivesTheTaskFailureTextAndThePoolGoesOn) {
  support::BlockingPool pool(2);
  struct Case {
    std::function<int()> body;
    std::string suffix;
  };
  std::vector<Case> cases = {
      {[]() -> int { throw std::runtime_error("disk \"gone\"\n"); }, R"( panicked with message "disk \"gone\"\n")"},
      {[]() -> int { throw std::string("owned text"); }, R"( panicked with message "owned text")"},
      {[]() -> int { throw "static text"; }, R"( panicked with message "static text")"},
      {[]() -> int { throw 7; }, " panicked"},
  };
  for (auto& c : cases) {
    auto job = support::start_blocking_job(c.body, pool);
    auto id = job.id();
    auto r = job.wait();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "task " + std::to_string(id) + c.suffix);
  }
  // A pool that ran throwing jobs still serves later ones.
  auto after = support::start_blocking_job([] { return 5; }, pool).wait();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, 5);
}

TEST(BlockingJobs, TaskNumbersAreDistinctAndRising) {
  support::BlockingPool pool(2);
  auto a = support::start_blocking_job([] { return 0; }, pool);
  auto b = start_blocking_job([] { return 0; }, pool);
  EXPECT_GT(a.id(), 0u);
  EXPECT_GT(b.id(), a.id());
  a.wait();
  b.wait();
}

TEST(FailureText, QuotesAndEscapes) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"caf\xC3\xA9 \xE2\x82\xAC 'x'", "\"caf\xC3\xA9 \xE2\x82\xAC 'x'\""},
      {"\xC2\x85", R"("\u{85}")"},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (auto& c : cases) EXPECT_EQ(support::quote_message(c.in), c.out) << c.in;
  EXPECT_EQ(support::task_failure_text(3, std::nullopt), "task 3 panicked");
  EXPECT_EQ(support::task_failure_text(12, "x"), "task 12 panicked with message \"x\"");
}

TEST(BlockingPool, GrowsToItsLimitThenQueues) {
  constexpr int n = 600;
  testing_support::Latch gate(1);
  std::atomic<int> ran{0};
  support::BlockingPool pool;  // the real limit
  for (int i = 0; i < n; ++i)
    pool.submit([&] {
      gate.wait();
      ran.fetch_add(1);
    });
  // Every thread is busy and the rest waits its turn.
  EXPECT_TRUE(eventually([&] { return pool.queued() == n - support::BlockingPool::kMaxThreads; }));
  EXPECT_EQ(pool.threads(), support::BlockingPool::kMaxThreads);
  gate.count_down();
  EXPECT_TRUE(eventually([&] { return ran == n; }));
  EXPECT_EQ(pool.peak_threads(), support::BlockingPool::kMaxThreads);
}

TEST(BlockingPool, IdleThreadsAreReusedThenLeave) {
  testing_support::Latch gate(1);
  std::atomic<int> ran{0};
  support::BlockingPool pool(16, 2s);
  for (int i = 0; i < 8; ++i)
    pool.submit([&] {
      gate.wait();
      ran.fetch_add(1);
    });
  // One thread per waiting job, give or take the one already on its way.
  EXPECT_TRUE(eventually([&] { return pool.threads() >= 8; }));
  EXPECT_LE(pool.threads(), 9u);
  gate.count_down();
  EXPECT_TRUE(eventually([&] { return pool.idle() == pool.threads(); }));
  // Sequential work while threads idle makes no new thread.
  const auto peak = pool.peak_threads();
  // Each job is waited on before the next one starts, so an idle thread always takes it and the
  // peak stays put.
  for (int i = 0; i < 20; ++i) support::start_blocking_job([] { return 0; }, pool).wait();
  EXPECT_EQ(pool.peak_threads(), peak);
  // With no work left, the test expects the idle threads to leave within the polling window, given
  // the 2 s argument.
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  // And it grows again afterwards.
  EXPECT_EQ(*support::start_blocking_job([] { return 9; }, pool).wait(), 9);
}

TEST(BlockingPool, BlockedJobsGrowItPastItsReadyThreads) {
  constexpr int n = 6;
  testing_support::Latch started(n), gate(1);
  // Six jobs must all be blocked at once before started.wait returns, which is more than the two
  // ready threads that the third argument sets.
  support::BlockingPool pool(16, 10s, 2);
  for (int i = 0; i < n; ++i)
    pool.submit([&] {
      started.count_down();
      gate.wait();
    });
  // Would hang with only the two ready threads.
  started.wait();
  EXPECT_LE(pool.threads(), 16u);
  gate.count_down();
}

TEST(BlockingPool, AJobStartedOnAPoolThreadRunsThere) {
  support::BlockingPool pool(1);
  // With one thread, a job handed to another thread of the pool could never run.
  auto outer = support::start_blocking_job(
      [&pool] {
        auto here = std::this_thread::get_id();
        auto inner = support::start_blocking_job([] { return std::this_thread::get_id(); }, pool).wait();
        // This is true only if the inner job ran on the same pool thread and current() named this
        // pool there.
        return inner && *inner == here && support::BlockingPool::current() == &pool;
      },
      pool);
  auto r = outer.wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  // Outside the pool's threads, current() is null.
  EXPECT_EQ(support::BlockingPool::current(), nullptr);
}

TEST(RunInSlices, CoversEveryIndexOnceInAtMostWaysSlices) {
  support::BlockingPool pool(8);
  for (std::size_t n : {0, 1, 7, 8, 1000})
    for (std::size_t ways : {1, 3, 8}) {
      std::vector<std::atomic<int>> hits(n);
      std::atomic<std::size_t> slices{0};
      support::run_in_slices(
          n, ways,
          [&](std::size_t begin, std::size_t end) {
            ++slices;
            for (std::size_t i = begin; i < end; ++i) ++hits[i];
          },
          pool);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], 1) << n << " " << ways << " " << i;
      // For example, n = 7 with ways = 3 may use at most three slices; with n = 0 no index is
      // checked, so only the slice bound applies.
      EXPECT_LE(slices, std::max<std::size_t>(ways, 1)) << n << " " << ways;
    }
}

TEST(RunInSlices, ACallerOnThePoolsOnlyThreadIsNotLeftWaiting) {
  // The slices it hands the pool can get no thread while it runs; it takes them itself.
  support::BlockingPool pool(1);
  auto job = support::start_blocking_job(
      [&pool] {
        std::atomic<std::size_t> sum{0};
        // Eight slices are requested on a one-thread pool; the caller runs them itself, and their
        // lengths still sum to 100.
        support::run_in_slices(100, 8, [&](std::size_t begin, std::size_t end) { sum += end - begin; }, pool);
        return sum.load();
      },
      pool);
  EXPECT_EQ(*job.wait(), 100u);
}

TEST(RunInSlices, AThrowingSliceReachesTheCallerOnceTheOthersAreDone) {
  std::atomic<int> done{0};
  support::BlockingPool pool(4);
  EXPECT_THROW(support::run_in_slices(
                   8, 4,
                   [&](std::size_t begin, std::size_t) {
                     if (begin == 0) throw std::runtime_error("slice");
                     std::this_thread::sleep_for(20ms);
                     ++done;
                   },
                   pool),
               std::runtime_error);
  // Eight indexes in four ways make four slices. The three that don't throw each sleep and count,
  // so done == 3 shows the exception surfaced only after they finished.
  EXPECT_EQ(done, 3);
}

}  // namespace
}  // namespace tarvel
