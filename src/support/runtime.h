#pragma once
// The command runtime: a blocking pool for disk and network work, on which command tasks
// (coroutines) run with their jobs, and a small fixed pool of async workers. A task awaiting a
// job started elsewhere gives its thread back until the job ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tarvel::support {

// Process-wide numbers for tasks and jobs, from 1; they name a task in its failure text.
std::uint64_t next_task_id();

// "task {id} panicked with message {message, quoted and escaped}", or "task {id} panicked"
// when the fault carried no text.
std::string task_failure_text(std::uint64_t id, const std::optional<std::string>& message);

// The text the exception being handled carries (std::exception::what(), a thrown
// std::string or C string), or none. Call only inside a catch block.
std::optional<std::string> current_exception_message();

// The message quoted the way failure texts show it: "...", with \" \\ \n \r \t \0 and
// other control characters as \u{hex}.
std::string quote_message(std::string_view message);

// A move-only piece of work.
class Work {
 public:
  Work() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Work> &&
                                            std::is_invocable_v<std::decay_t<F>&>>>
  Work(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : f(std::move(f)) {}
    explicit Impl(const F& f) : f(f) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// A fixed number of threads taking work in the order it was posted.
class AsyncWorkers {
 public:
  explicit AsyncWorkers(unsigned threads);
  // Finishes what was posted, then joins the threads.
  ~AsyncWorkers();
  AsyncWorkers(const AsyncWorkers&) = delete;
  AsyncWorkers& operator=(const AsyncWorkers&) = delete;

  void post(Work work);
  // Resumes a suspended coroutine on one of the threads.
  void post_resume(std::coroutine_handle<> h) {
    post(Work([h] { h.resume(); }));
  }
  unsigned size() const { return static_cast<unsigned>(threads_.size()); }
  // The pool whose thread is running the caller, or nullptr.
  static AsyncWorkers* current();

 private:
  void run();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Work> queue_;
  std::atomic<std::size_t> pending_{0};  // queue_.size(), readable without the lock
  std::size_t spinners_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The process's async workers: as many threads as cores, at least 2 and at most 8.
AsyncWorkers& async_workers();

// Threads made on demand up to a limit; further work waits for a free thread. Up to
// `ready_threads` threads (one per core by default) are made as soon as work waits; beyond
// that a thread is only made while jobs block: when work has waited kStall and fewer than
// ready_threads threads are running jobs younger than that. A thread idle for keep_alive leaves.
class BlockingPool {
 public:
  static constexpr std::size_t kMaxThreads = 512;
  static constexpr std::chrono::milliseconds kKeepAlive{10'000};
  // A job running this long counts as blocked.
  static constexpr std::chrono::microseconds kStall{5'000};

  explicit BlockingPool(std::size_t max_threads = kMaxThreads,
                        std::chrono::milliseconds keep_alive = kKeepAlive, std::size_t ready_threads = 0);
  // Lets queued and running work finish, then waits for every thread to leave.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(Work work);

  std::size_t threads() const;
  std::size_t idle() const;
  std::size_t queued() const;
  // The most threads alive at once since the pool was made.
  std::size_t peak_threads() const;
  // The pool whose thread is running the caller, or nullptr.
  static BlockingPool* current();

 private:
  // One per thread, read by the watcher under m_: a job counts as blocked when the same job
  // was running at two of the watcher's looks, kStall apart.
  struct Slot {
    std::uint64_t jobs = 0;
    bool busy = false;
    std::uint64_t seen_jobs = 0;
    bool seen_busy = false;
  };
  using ThreadList = std::list<std::thread>;
  void worker(ThreadList::iterator self);
  void watch();
  void want_thread(std::unique_lock<std::mutex>& lk);
  // Makes up to n threads; called and returns with lk held.
  void spawn(std::unique_lock<std::mutex>& lk, std::size_t n = 1);
  // Joins the threads that have left; called and returns with lk held.
  void join_left(std::unique_lock<std::mutex>& lk);
  bool work_waits_unclaimed() const { return !queue_.empty() && idle_ <= wakeups_; }
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable all_gone_;
  std::condition_variable watch_cv_;
  std::deque<Work> queue_;
  std::vector<Slot*> slots_;
  std::size_t max_threads_;
  std::chrono::milliseconds keep_alive_;
  std::size_t ready_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  // Idle threads told to take work but not yet awake; changed under m_, polled without it.
  std::atomic<std::size_t> wakeups_{0};
  std::size_t starting_ = 0;  // threads made that have not taken the lock yet
  std::size_t spinners_ = 0;
  // When work last came, and how long after the work before it: a thread that runs out of
  // work only polls for more while it comes closer together than the poll lasts.
  std::chrono::steady_clock::time_point last_submit_{};
  std::chrono::steady_clock::duration submit_gap_ = std::chrono::steady_clock::duration::max();
  std::size_t peak_ = 0;
  bool watching_ = false;
  bool stop_ = false;
  // Every thread is joined, never detached: a thread that has left still unlocks m_ on its
  // way out, so the pool may not go (nor the process end) before it has returned.
  ThreadList live_;
  ThreadList left_;
  std::thread watcher_;
};

// The process's blocking pool (512 threads at most, 10 s keep-alive).
BlockingPool& blocking_pool();

// Runs fn(begin, end) over [0, n) in up to `ways` contiguous slices side by side on the pool,
// the caller taking slices too, and returns when every slice is done (rethrowing the first
// exception a slice threw). Only slices a thread has begun are waited for, so a caller on
// one of the pool's own threads never waits for work that has no thread.
void run_in_slices(std::size_t n, std::size_t ways, const std::function<void(std::size_t, std::size_t)>& fn,
                   BlockingPool& pool = blocking_pool());

// A job that ended abnormally: text is the task-failure text.
struct JobFault {
  std::string text;
};

template <class T>
using JobOutcome = tl::expected<T, JobFault>;

namespace detail {

template <class T>
struct JobState {
  std::mutex m;
  std::condition_variable done;
  std::optional<JobOutcome<T>> outcome;
  std::coroutine_handle<> waiter;
  AsyncWorkers* resume_on = nullptr;
  std::uint64_t id = 0;

  void finish(JobOutcome<T> o) {
    std::coroutine_handle<> h;
    AsyncWorkers* exec = nullptr;
    {
      std::lock_guard lk(m);
      outcome.emplace(std::move(o));
      h = std::exchange(waiter, nullptr);
      exec = resume_on;
    }
    done.notify_all();
    if (h) exec->post_resume(h);
  }
};

}  // namespace detail

// The handle of a started job; await it once.
template <class T>
class BlockingJob {
 public:
  explicit BlockingJob(std::shared_ptr<detail::JobState<T>> s) : state_(std::move(s)) {}
  std::uint64_t id() const { return state_->id; }
  // Blocks the calling thread until the job ends; for callers outside a task.
  JobOutcome<T> wait() {
    std::unique_lock lk(state_->m);
    state_->done.wait(lk, [&] { return state_->outcome.has_value(); });
    return std::move(*state_->outcome);
  }
  std::shared_ptr<detail::JobState<T>> state_;
};

namespace detail {

template <class T, class F>
void run_job(JobState<T>& state, F& fn) {
  std::optional<JobOutcome<T>> o;
  try {
    o.emplace(fn());
  } catch (...) {
    o.emplace(tl::unexpected(JobFault{task_failure_text(state.id, current_exception_message())}));
  }
  state.finish(std::move(*o));
}

}  // namespace detail

// Runs f on the pool. f's result becomes the job's value; an exception escaping f ends the
// job abnormally with the task-failure text. Started from one of the pool's own threads (a
// task running there), f runs at once on that thread: handing it to another thread of the
// same pool would only add a wake-up and a hand-off back.
template <class F>
auto start_blocking_job(F&& f, BlockingPool& pool = blocking_pool())
    -> BlockingJob<std::invoke_result_t<std::decay_t<F>&>> {
  using T = std::invoke_result_t<std::decay_t<F>&>;
  static_assert(!std::is_void_v<T>, "a job gives a value");
  auto state = std::make_shared<detail::JobState<T>>();
  state->id = next_task_id();
  if (BlockingPool::current() == &pool) {
    detail::run_job(*state, f);
    return BlockingJob<T>(std::move(state));
  }
  pool.submit(Work([state, fn = std::decay_t<F>(std::forward<F>(f))]() mutable { detail::run_job(*state, fn); }));
  return BlockingJob<T>(std::move(state));
}

template <class T>
struct JobAwaiter {
  std::shared_ptr<detail::JobState<T>> s;
  bool await_ready() {
    std::lock_guard lk(s->m);
    return s->outcome.has_value();
  }
  bool await_suspend(std::coroutine_handle<> h) {
    std::lock_guard lk(s->m);
    if (s->outcome) return false;
    s->waiter = h;
    s->resume_on = AsyncWorkers::current();
    if (!s->resume_on) s->resume_on = &async_workers();
    return true;
  }
  JobOutcome<T> await_resume() { return std::move(*s->outcome); }
};

// co_await it inside a task: the task's worker is free while the job runs, and the task
// resumes on an async worker once the job has ended (a job already ended, such as one run
// at once on the pool's own thread, continues the task where it is).
template <class T>
JobAwaiter<T> await_blocking_job(BlockingJob<T> job) {
  return JobAwaiter<T>{std::move(job.state_)};
}

}  // namespace tarvel::support
