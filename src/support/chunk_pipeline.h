#pragma once
// Chunks handed from one producer through a few stages that each run on a thread of their own
// (a download: hashing on one, writing on another), so that receiving, hashing and writing
// overlap. Every stage sees every chunk, in the order pushed. A fixed ring of buffers, made
// once, bounds the memory: a push waits while every buffer is still in use, and it hands the
// bytes over by swapping buffers, never copying them.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/result.h"

namespace tarvel::support {

class ChunkPipeline {
 public:
  using Stage = std::function<Result<void>(std::string_view chunk)>;

  // `slots` buffers of `chunk_capacity` bytes each are reserved up front. When a thread cannot
  // be made, every stage runs on the producer's thread inside push instead.
  ChunkPipeline(std::vector<Stage> stages, std::size_t slots, std::size_t chunk_capacity);
  // Without finish: what is still queued is dropped; the threads end either way.
  ~ChunkPipeline();
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;

  // Takes the bytes in `chunk` and leaves an empty buffer of at least chunk_capacity in its
  // place. Fails with the first stage failure once one has happened (this chunk is then not
  // taken): a stage that failed sees nothing more, and neither does any other.
  Result<void> push(std::string& chunk);

  // Waits until every stage has seen every chunk pushed (or one failed), ends the threads and
  // gives the first stage failure. Call once; push is not called afterwards.
  Result<void> finish();

 private:
  void run_stage(std::size_t k);
  std::uint64_t slowest_done() const;  // under m_
  Result<void> push_inline(std::string& chunk);
  void stop_threads();

  std::vector<Stage> stages_;
  std::vector<std::string> ring_;
  std::vector<std::thread> threads_;
  bool inline_ = false;

  std::mutex m_;
  std::condition_variable work_;  // stages wait here for chunks
  std::condition_variable room_;  // the producer (and finish) wait here for stages
  std::uint64_t pushed_ = 0;
  std::vector<std::uint64_t> done_;  // per stage: chunks it has finished
  std::size_t stages_waiting_ = 0;
  bool producer_waiting_ = false;
  bool closing_ = false;  // nothing more comes; stages end once they have seen everything
  bool abandon_ = false;  // stages end at once
  std::optional<std::string> failure_;
};

}  // namespace tarvel::support
