#pragma once
// A one-shot countdown for tests, on a mutex and a condition variable. std::latch waits
// through std::atomic::wait, which in the mingw-w64 C++ library checks the value outside the
// lock its notify takes, so a count_down in between is lost and the waiter sleeps for good.
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tarvel::testing_support {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down() {
    std::lock_guard lock(m_);
    if (count_ > 0 && --count_ == 0) zero_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    zero_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable zero_;
  std::ptrdiff_t count_;
};

}  // namespace tarvel::testing_support
