// 1,000 mw_cache_get calls of a stored 64 KiB body through the command surface, issued at
// once, next to the peer: the same 1,000 jobs on plain threads (one per core, started before
// any timing and waiting, as the pool's threads are) pulling from a counter. A run is several
// such bursts back to back, so a busy machine's hiccups average out; each figure is
// min/median/max over the runs, the two interleaved so both see the same machine.
// Usage: bench_commands [runs, default 9] [bursts a run, default 5]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


#include "bench_util.h"
#include "cache/get_put.h"
#include "lib/commands/bodies.h"
#include "lib/commands/dispatch.h"
#include "platform/os/system.h"
#include "support/runtime.h"

using namespace tarvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 1000;
const std::string kKey = "/lib/mw/bench/body.bin";

struct Timing {
  Clock::time_point sent;
  Clock::time_point answered;
  std::size_t bytes = 0;
};

// Records the time of the answer and counts the calls still open.
class TimedReply : public platform::ReplyChannel {
 public:
  TimedReply(Timing* t, std::atomic<int>* open, std::mutex* m, std::condition_variable* cv)
      : t_(t), open_(open), m_(m), cv_(cv) {}
  void resolve_json(std::string) override { done(0); }
  void resolve_bytes(std::string b) override { done(b.size()); }
  void reject(std::string) override { done(0); }

 private:
  void done(std::size_t n) {
    t_->answered = Clock::now();
    t_->bytes = n;
    if (open_->fetch_sub(1) == 1) {
      std::lock_guard lk(*m_);
      cv_->notify_all();
    }
  }
  Timing* t_;
  std::atomic<int>* open_;
  std::mutex* m_;
  std::condition_variable* cv_;
};

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

platform::Call get_call(std::shared_ptr<platform::ReplyChannel> reply) {
  return platform::Call{"mw_cache_get", json::Object{{"url", kKey}}, nullptr, std::move(reply)};
}

struct BurstFigures {
  double calls_per_s;
  double median_us;
};

// All calls dispatched back to back from this thread, as the main thread would.
BurstFigures burst(const char* label, bool print = true) {
  std::vector<Timing> t(kCalls);
  std::atomic<int> open{kCalls};
  std::mutex m;
  std::condition_variable cv;
  auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    t[i].sent = Clock::now();
    commands::dispatch_command(get_call(std::make_shared<TimedReply>(&t[i], &open, &m, &cv)));
  }
  auto dispatched = Clock::now();
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return open == 0; });
  }
  Clock::time_point last = start;
  std::vector<double> lat;
  for (auto& x : t) {
    last = std::max(last, x.answered);
    lat.push_back(us(x.answered - x.sent));
    if (x.bytes == 0) std::printf("  a call missed!\n");
  }
  double secs = std::chrono::duration<double>(last - start).count();
  if (print)
    std::printf("%-24s %9.0f calls/s  dispatch-to-reply median %8.1f us  p99 %8.1f us  (dispatch loop %.1f us/call)\n",
                label, kCalls / secs, percentile(lat, 0.5), percentile(lat, 0.99), us(dispatched - start) / kCalls);
  return {kCalls / secs, percentile(lat, 0.5)};
}

// The peer: plain threads, one per core, made once and waiting; each burst wakes them all
// and they take the burst's jobs from a counter.
class PlainThreads {
 public:
  explicit PlainThreads(unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~PlainThreads() {
    {
      std::lock_guard lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Seconds for one burst of kCalls jobs, from the wake-up to the last job's end.
  double burst() {
    std::unique_lock lk(m_);
    next_ = 0;
    done_ = 0;
    ++generation_;
    auto t0 = Clock::now();
    cv_.notify_all();
    done_cv_.wait(lk, [&] { return done_ == kCalls; });
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  int missed() const { return missed_; }

 private:
  void work() {
    std::uint64_t seen = 0;
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      lk.unlock();
      int finished = 0;
      while (next_.fetch_add(1) < kCalls) {
        if (cache::mw_cache_get_job(kKey).empty()) ++missed_;
        ++finished;
      }
      lk.lock();
      done_ += finished;
      if (done_ == kCalls) done_cv_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_, done_cv_;
  std::atomic<int> next_{0};
  std::atomic<int> missed_{0};
  int done_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// One call at a time: the surface's own cost per call next to the job's.
void sequential(const char* label) {
  std::vector<double> lat;
  for (int i = 0; i < kCalls; ++i) {
    Timing t;
    std::atomic<int> open{1};
    std::mutex m;
    std::condition_variable cv;
    t.sent = Clock::now();
    commands::dispatch_command(get_call(std::make_shared<TimedReply>(&t, &open, &m, &cv)));
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return open == 0; });
    lat.push_back(us(t.answered - t.sent));
  }
  double total = 0;
  for (double v : lat) total += v;
  std::printf("%-24s %9.0f calls/s  dispatch-to-reply median %8.1f us  p99 %8.1f us\n", label,
              kCalls / (total / 1e6), percentile(lat, 0.5), percentile(lat, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const int bursts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  auto dir = std::filesystem::temp_directory_path() / ("tarvel-bench-commands-" + std::to_string(platform::current_process_id()));
  std::filesystem::create_directories(dir);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("APPDATA", dir.c_str(), 1);

  std::string body(64 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 2654435761u >> 24);
  cache::Meta meta;
  meta.url = kKey;
  meta.type = "application/octet-stream";
  meta.immutable = true;
  if (auto r = cache::mw_cache_put_job(meta, body); !r) {
    std::fprintf(stderr, "put failed: %s\n", r.error().c_str());
    return 1;
  }

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("mw_cache_get of a stored 64 KiB body, %d calls a burst, %d bursts a run, %u cores, %d runs; load %s\n",
              kCalls, bursts, cores, runs, bench::load_average().c_str());
  // Direct job calls, one after another.
  std::vector<double> direct;
  auto d0 = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto t0 = Clock::now();
    auto a = cache::mw_cache_get_job(kKey);
    direct.push_back(us(Clock::now() - t0));
    if (a.empty()) std::printf("  the direct job missed!\n");
  }
  double dsecs = std::chrono::duration<double>(Clock::now() - d0).count();
  std::printf("%-24s %9.0f calls/s  per call median %8.1f us  p99 %8.1f us\n", "job directly, in a loop",
              kCalls / dsecs, percentile(direct, 0.5), percentile(direct, 0.99));

  // What a small page put costs the job itself (the bridge benchmark's put row): 100 bytes
  // over the same key, one after another.
  {
    cache::Meta small = meta;
    small.url = "/lib/mw/bench/small.bin";
    std::vector<double> put;
    for (int i = 0; i < 300; ++i) {
      auto t0 = Clock::now();
      if (auto r = cache::mw_cache_put_job(small, std::string(100, 'p')); !r) std::printf("  put failed!\n");
      put.push_back(us(Clock::now() - t0));
    }
    std::printf("%-24s per call median %8.1f us  p99 %8.1f us\n", "100-byte put job, 1 by 1", percentile(put, 0.5),
                percentile(put, 0.99));
  }
  burst("surface, warm-up");
  PlainThreads peer(cores);
  peer.burst();
  std::vector<double> plain, surface, latency, ratio;
  for (int r = 0; r < runs; ++r) {
    double peer_secs = 0, ours_secs = 0;
    std::vector<double> lat;
    for (int b = 0; b < bursts; ++b) {
      peer_secs += peer.burst();
      auto f = burst("", false);
      ours_secs += kCalls / f.calls_per_s;
      lat.push_back(f.median_us);
    }
    plain.push_back(bursts * kCalls / peer_secs);
    surface.push_back(bursts * kCalls / ours_secs);
    latency.push_back(spread(lat).median);
    ratio.push_back(surface.back() / plain.back());
  }
  if (peer.missed()) std::printf("  the plain threads missed %d!\n", peer.missed());
  auto p = spread(plain), s = spread(surface), l = spread(latency), q = spread(ratio);
  std::printf("%-24s %9.0f / %9.0f / %9.0f calls/s (min/median/max)\n", "peer: plain threads", p.min, p.median, p.max);
  std::printf("%-24s %9.0f / %9.0f / %9.0f calls/s, median latency %.0f / %.0f / %.0f us\n", "surface, all at once",
              s.min, s.median, s.max, l.min, l.median, l.max);
  std::printf("surface/peer: %.2f (medians), per run %.2f / %.2f / %.2f (goal >= 0.5); load %s\n",
              s.median / p.median, q.min, q.median, q.max, bench::load_average().c_str());
  sequential("surface, one by one");
  // The surface alone: bodies that answer without touching the disk, with the same 64 KiB
  // answer and with a tiny one (what is left is the runtime's own cost).
  {
    auto answer = cache::mw_cache_get_job(kKey);
    auto same = std::make_shared<commands::CommandBodies>(*commands::real_command_bodies());
    same->mw_cache_get = [answer](std::string) { return answer; };
    commands::set_command_bodies(same);
    burst("no-disk 64 KiB, at once");
    sequential("no-disk 64 KiB, 1 by 1");
    auto tiny = std::make_shared<commands::CommandBodies>(*same);
    tiny->mw_cache_get = [](std::string) { return std::string("tiny"); };
    commands::set_command_bodies(tiny);
    burst("no-disk tiny, at once");
    sequential("no-disk tiny, 1 by 1");
    commands::set_command_bodies(nullptr);
  }
  std::printf("blocking pool: peak %zu threads (limit %zu), %zu now\n", support::blocking_pool().peak_threads(),
              support::BlockingPool::kMaxThreads, support::blocking_pool().threads());
  std::filesystem::remove_all(dir);
  return 0;
}
