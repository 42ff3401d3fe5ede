#include "support/runtime.h"
#include "support/json.h"
#include "support/utf8.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>

namespace tarvel::support {

namespace {

std::atomic<std::uint64_t> g_next_id{1};
thread_local AsyncWorkers* t_current_workers = nullptr;

}  // namespace

std::uint64_t next_task_id() { return g_next_id.fetch_add(1, std::memory_order_relaxed); }

std::string quote_message(std::string_view m) { return debug_quoted(m); }

std::string task_failure_text(std::uint64_t id, const std::optional<std::string>& message) {
  std::string out = "task " + std::to_string(id) + " panicked";
  if (message) out += " with message " + quote_message(*message);
  return out;
}

std::optional<std::string> current_exception_message() {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    if (s) return std::string(s);
  } catch (...) {
  }
  return std::nullopt;
}

// ---- idle spinning

namespace {

// A thread that just ran out of work polls for this long before it sleeps: waking a
// sleeping thread costs more than that on a busy machine, and a command's next step
// usually arrives within it.
constexpr auto kSpin = std::chrono::microseconds(200);
// More spinners than this only fight over the lock and the cores when work comes in bursts.
constexpr std::size_t kMaxSpinners = 2;
// A thread's JSON buffers are kept for its next work while work keeps coming; after this
// long without any they go back.
constexpr auto kKeepBuffers = std::chrono::milliseconds(100);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Polls ready() until it holds or kSpin has passed.
template <class Ready>
bool spin_for(Ready ready) {
  auto until = std::chrono::steady_clock::now() + kSpin;
  for (int i = 0;; ++i) {
    if (ready()) return true;
    cpu_relax();
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) return false;
  }
}

// Runs one piece of work; its faults are its own (tasks and jobs answer them), so nothing may
// take a pool thread down. What the work held is released before the thread goes idle.
void run_and_release(Work& w) {
  try {
    w();
  } catch (...) {
  }
  w = Work();
}

}  // namespace

// ---- async workers

AsyncWorkers::AsyncWorkers(unsigned n) {
  n = std::max(n, 1u);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
}

AsyncWorkers::~AsyncWorkers() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

AsyncWorkers* AsyncWorkers::current() { return t_current_workers; }

void AsyncWorkers::post(Work work) {
  {
    std::lock_guard lk(m_);
    queue_.push_back(std::move(work));
    pending_.store(queue_.size(), std::memory_order_release);
  }
  cv_.notify_one();
}

void AsyncWorkers::run() {
  t_current_workers = this;
  json::keep_buffers_until_idle();
  std::unique_lock lk(m_);
  auto ready = [&] { return stop_ || !queue_.empty(); };
  for (;;) {
    if (queue_.empty() && !stop_) {
      if (spinners_ < kMaxSpinners) {
        ++spinners_;
        lk.unlock();
        spin_for([&] { return pending_.load(std::memory_order_acquire) > 0; });
        lk.lock();
        --spinners_;
      }
      if (json::kept_buffer_bytes() > 0 && !cv_.wait_for(lk, kKeepBuffers, ready)) {
        lk.unlock();
        json::release_kept_buffers();
        lk.lock();
      }
      cv_.wait(lk, ready);
    }
    if (queue_.empty()) return;  // stopping and drained
    Work w = std::move(queue_.front());
    queue_.pop_front();
    pending_.store(queue_.size(), std::memory_order_release);
    lk.unlock();
    run_and_release(w);
    lk.lock();
  }
}

AsyncWorkers& async_workers() {
  // Never destroyed: detached blocking threads may still post to it while the process exits.
  static AsyncWorkers* workers =
      new AsyncWorkers(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return *workers;
}

// ---- blocking pool

namespace {
thread_local BlockingPool* t_current_pool = nullptr;
}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive, std::size_t ready_threads)
    : max_threads_(std::max<std::size_t>(max_threads, 1)),
      keep_alive_(keep_alive),
      ready_threads_(std::min(max_threads_, ready_threads ? ready_threads
                                                           : std::max<std::size_t>(2, std::thread::hardware_concurrency()))) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lk(m_);
  stop_ = true;
  cv_.notify_all();
  watch_cv_.notify_all();
  all_gone_.wait(lk, [&] { return threads_ == 0; });
  lk.unlock();
  // The watcher may be making a thread; once it is gone every thread made is in left_.
  if (watcher_.joinable()) watcher_.join();
  lk.lock();
  join_left(lk);
}

BlockingPool* BlockingPool::current() { return t_current_pool; }

void BlockingPool::join_left(std::unique_lock<std::mutex>& lk) {
  // A thread whose maker has not yet stored it stays for the next call.
  ThreadList done;
  for (auto it = left_.begin(); it != left_.end();) {
    auto next = std::next(it);
    if (it->joinable()) done.splice(done.end(), left_, it);
    it = next;
  }
  if (done.empty()) return;
  lk.unlock();
  for (auto& t : done) t.join();
  lk.lock();
}

void BlockingPool::spawn(std::unique_lock<std::mutex>& lk, std::size_t n) {
  join_left(lk);
  for (; n > 0 && threads_ < max_threads_; --n) {
    ++threads_;
    ++starting_;
    peak_ = std::max(peak_, threads_);
    // The node outlives a move to left_, so the thread can be stored after it has started.
    auto self = live_.emplace(live_.end());
    lk.unlock();
    std::thread t;
    try {
      t = std::thread([this, self] { worker(self); });
    } catch (const std::system_error&) {
    }
    lk.lock();
    if (!t.joinable()) {
      live_.erase(self);
      --threads_;
      --starting_;
      return;
    }
    *self = std::move(t);
  }
}

void BlockingPool::submit(Work work) {
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock lk(m_);
  submit_gap_ = now - last_submit_;
  last_submit_ = now;
  queue_.push_back(std::move(work));
  if (idle_ > wakeups_) {
    wakeups_.fetch_add(1, std::memory_order_release);
    lk.unlock();
    cv_.notify_one();
    return;
  }
  want_thread(lk);
  // No thread at all and none could be made: do the work here rather than leave it waiting.
  while (threads_ == 0 && !queue_.empty()) {
    Work w = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    run_and_release(w);
    lk.lock();
  }
}

// Threads are made one at a time up to the ready count: making one is slow, and short jobs
// are usually done by a running thread sooner; the new thread makes the next one if work still
// waits for it. Past the ready count the watcher makes more, and only if the jobs block.
void BlockingPool::want_thread(std::unique_lock<std::mutex>& lk) {
  if (threads_ < ready_threads_) {
    if (starting_ == 0) spawn(lk);
    return;
  }
  if (watching_ || stop_) return;
  watching_ = true;
  if (watcher_.joinable()) {
    watch_cv_.notify_one();
    return;
  }
  try {
    watcher_ = std::thread([this] { watch(); });
  } catch (const std::system_error&) {
    watching_ = false;
  }
}

void BlockingPool::watch() {
  std::unique_lock lk(m_);
  while (!stop_) {
    if (!watching_ || !work_waits_unclaimed()) {
      watching_ = false;
      watch_cv_.wait(lk, [&] { return stop_ || watching_; });
      continue;
    }
    for (Slot* s : slots_) {
      s->seen_jobs = s->jobs;
      s->seen_busy = s->busy;
    }
    watch_cv_.wait_for(lk, kStall, [&] { return stop_; });
    if (stop_ || !work_waits_unclaimed()) continue;
    std::size_t blocked = 0;
    for (const Slot* s : slots_) blocked += s->busy && s->seen_busy && s->jobs == s->seen_jobs;
    const std::size_t running = threads_ - blocked;
    if (running < ready_threads_) spawn(lk, std::min(ready_threads_ - running, queue_.size()));
  }
}

void BlockingPool::worker(ThreadList::iterator self) {
  t_current_pool = this;
  json::keep_buffers_until_idle();
  Slot slot;
  std::unique_lock lk(m_);
  --starting_;
  slots_.push_back(&slot);
  for (;;) {
    while (!queue_.empty()) {
      // Take this thread's job first: a thread made meanwhile must not see it as waiting work.
      Work w = std::move(queue_.front());
      queue_.pop_front();
      ++slot.jobs;
      slot.busy = true;
      // More waiting than idle threads will take: get another thread on its way.
      if (work_waits_unclaimed()) want_thread(lk);
      lk.unlock();
      run_and_release(w);
      lk.lock();
      slot.busy = false;
    }
    if (stop_) break;
    ++idle_;
    bool claimed = false;
    auto claim = [&] {
      auto w = wakeups_.load(std::memory_order_acquire);
      while (w > 0)
        if (wakeups_.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel)) return claimed = true;
      return false;
    };
    // Work that comes one piece at a time, each after the last one's answer (a page's calls
    // in turn), would find the thread asleep anyway: polling for it only takes a core from
    // the threads that make it.
    if (spinners_ < kMaxSpinners && submit_gap_ < kSpin) {
      ++spinners_;
      lk.unlock();
      spin_for(claim);
      lk.lock();
      --spinners_;
    }
    auto ready = [&] { return claim() || stop_; };
    bool woken = claimed;
    if (!woken && json::kept_buffer_bytes() > 0) {
      woken = cv_.wait_for(lk, kKeepBuffers, ready);
      if (!woken) {
        // Not idle while it frees: work that comes meanwhile goes to another thread.
        --idle_;
        lk.unlock();
        json::release_kept_buffers();
        lk.lock();
        ++idle_;
      }
    }
    if (!woken) woken = cv_.wait_for(lk, keep_alive_, ready);
    --idle_;
    if (claimed || stop_) continue;  // take the work; when stopping, drain then leave
    if (!woken && queue_.empty()) break;
  }
  slots_.erase(std::find(slots_.begin(), slots_.end(), &slot));
  left_.splice(left_.end(), live_, self);
  --threads_;
  if (threads_ == 0) all_gone_.notify_all();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(m_);
  return threads_;
}
std::size_t BlockingPool::idle() const {
  std::lock_guard lk(m_);
  return idle_;
}
std::size_t BlockingPool::queued() const {
  std::lock_guard lk(m_);
  return queue_.size();
}
std::size_t BlockingPool::peak_threads() const {
  std::lock_guard lk(m_);
  return peak_;
}

BlockingPool& blocking_pool() {
  // Never destroyed: its threads are detached and may outlive static destruction.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

void run_in_slices(std::size_t n, std::size_t ways, const std::function<void(std::size_t, std::size_t)>& fn,
                   BlockingPool& pool) {
  if (ways < 2 || n < 2) {
    fn(0, n);
    return;
  }
  struct Shared {
    const std::function<void(std::size_t, std::size_t)>* fn;
    std::size_t n, step, count;
    std::atomic<std::size_t> next{0};
    std::mutex m;
    std::condition_variable cv;
    std::size_t done = 0;
    std::exception_ptr fault;

    // Takes slices until none is left. fn is only touched for a slice taken here, and the
    // caller waits for every taken slice, so a late pool job never reaches a dead fn.
    void take() {
      for (;;) {
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count) return;
        std::exception_ptr e;
        try {
          (*fn)(i * step, std::min(n, (i + 1) * step));
        } catch (...) {
          e = std::current_exception();
        }
        std::lock_guard lk(m);
        if (e && !fault) fault = e;
        if (++done == count) cv.notify_all();
      }
    }
  };
  auto shared = std::make_shared<Shared>();
  shared->fn = &fn;
  shared->n = n;
  shared->step = (n + ways - 1) / ways;
  shared->count = (n + shared->step - 1) / shared->step;
  for (std::size_t k = 1; k < shared->count; ++k) pool.submit(Work([shared] { shared->take(); }));
  shared->take();
  std::unique_lock lk(shared->m);
  shared->cv.wait(lk, [&] { return shared->done == shared->count; });
  if (shared->fault) std::rethrow_exception(shared->fault);
}

}  // namespace tarvel::support
