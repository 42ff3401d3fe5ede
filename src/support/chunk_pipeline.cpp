/*
 * The producer swaps chunks into a ring of buffers; each stage thread reads the slot at its own
 * count done_[k], and the producer reuses a slot only after the slowest stage has passed it. All
 * counters and the first failure sit under m_, and a failure wakes both stages and producer.
 */
#include "support/chunk_pipeline.h"

#include <algorithm>
#include <system_error>

namespace tarvel::support {

ChunkPipeline::ChunkPipeline(std::vector<Stage> stages, std::size_t slots, std::size_t chunk_capacity)
    : stages_(std::move(stages)), ring_(std::max<std::size_t>(slots, 1)), done_(stages_.size(), 0) {
  for (auto& buffer : ring_) buffer.reserve(chunk_capacity);
  try {
    threads_.reserve(stages_.size());
    for (std::size_t k = 0; k < stages_.size(); ++k) threads_.emplace_back([this, k] { run_stage(k); });
  } catch (const std::system_error&) {
    // No thread to be had: the same work, one step after the other, on the producer's thread.
    stop_threads();
    // stop_threads has just set abandon_ and joined any stage thread already started.
    threads_.clear();
    ring_.clear();
    inline_ = true;
  }
}

ChunkPipeline::~ChunkPipeline() { stop_threads(); }

void ChunkPipeline::stop_threads() {
  {
    std::lock_guard lk(m_);
    abandon_ = true;
  }
  work_.notify_all();
  room_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

std::uint64_t ChunkPipeline::slowest_done() const {
  // Starting from pushed_ means a pipeline with no stages never looks full.
  std::uint64_t slowest = pushed_;
  for (std::uint64_t d : done_) slowest = std::min(slowest, d);
  return slowest;
}

void ChunkPipeline::run_stage(std::size_t k) {
  std::unique_lock lk(m_);
  for (;;) {
    while (!abandon_ && !failure_ && !closing_ && done_[k] == pushed_) {
      ++stages_waiting_;
      work_.wait(lk);
      --stages_waiting_;
    }
    // While closing, a stage returns only once it has caught up with every push.
    if (abandon_ || failure_ || done_[k] == pushed_) return;
    // Only the producer changes the ring, and never a buffer a stage has yet to finish.
    const std::string& chunk = ring_[done_[k] % ring_.size()];
    lk.unlock();
    Result<void> r = stages_[k](chunk);
    lk.lock();
    if (!r) {
      if (!failure_) failure_ = std::move(r.error());
      lk.unlock();
      work_.notify_all();
      room_.notify_all();
      return;
    }
    ++done_[k];
    // Example: 3 slots, pushed_ 5, slowest stage at 2 keeps the producer waiting; once it reaches
    // 3, slot 5 % 3 = 2, finished by all, is free.
    if (producer_waiting_ && pushed_ - slowest_done() < ring_.size()) room_.notify_one();
  }
}

Result<void> ChunkPipeline::push_inline(std::string& chunk) {
  if (failure_) return fail(*failure_);
  for (auto& stage : stages_) {
    if (auto r = stage(chunk); !r) {
      failure_ = r.error();
      chunk.clear();
      return fail(*failure_);
    }
  }
  chunk.clear();
  return ok();
}

Result<void> ChunkPipeline::push(std::string& chunk) {
  if (inline_) return push_inline(chunk);
  bool wake = false;
  {
    std::unique_lock lk(m_);
    while (!failure_ && pushed_ - slowest_done() >= ring_.size()) {
      producer_waiting_ = true;
      room_.wait(lk);
      producer_waiting_ = false;
    }
    if (failure_) return fail(*failure_);
    // The caller gets back the slot's old buffer, already read by every stage, with its reserved
    // capacity.
    ring_[pushed_ % ring_.size()].swap(chunk);
    ++pushed_;
    wake = stages_waiting_ > 0;
  }
  if (wake) work_.notify_all();
  chunk.clear();
  return ok();
}

Result<void> ChunkPipeline::finish() {
  if (!inline_) {
    {
      std::lock_guard lk(m_);
      closing_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  if (failure_) return fail(*failure_);
  return ok();
}

}  // namespace tarvel::support
