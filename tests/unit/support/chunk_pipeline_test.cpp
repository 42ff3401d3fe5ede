#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "support/chunk_pipeline.h"

using namespace tarvel;
using support::ChunkPipeline;

namespace {

std::string chunk_text(int i) { return std::string(static_cast<std::size_t>(1 + i % 97), static_cast<char>('a' + i % 26)); }

}  // namespace

TEST(ChunkPipeline, EveryStageSeesEveryChunkInOrderThroughAFixedSetOfBuffers) {
  std::string first, second;
  ChunkPipeline pipeline({[&](std::string_view c) -> Result<void> {
                            first.append(c);
                            return ok();
                          },
                          [&](std::string_view c) -> Result<void> {
                            second.append(c);
                            return ok();
                          }},
                         4, 128);
  std::string expected;
  std::string chunk;
  chunk.reserve(128);
  std::set<const char*> buffers{chunk.data()};
  for (int i = 0; i < 2000; ++i) {
    const std::string text = chunk_text(i);
    chunk.append(text);  // fits: the buffer stays
    expected += text;
    ASSERT_TRUE(pipeline.push(chunk));
    EXPECT_TRUE(chunk.empty());
    EXPECT_GE(chunk.capacity(), 128u);
    buffers.insert(chunk.data());
  }
  ASSERT_TRUE(pipeline.finish());
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
  // The producer's own buffer and the ring's four, over and over.
  EXPECT_LE(buffers.size(), 5u);
}

TEST(ChunkPipeline, AFailingStageStopsThePushesAndFinishWithItsText) {
  const std::string text = "No space left on device (os error 28)";
  for (bool producer_waits : {false, true}) {
    // The failing stage holds its first chunk until released; with producer_waits the ring is
    // full by then, so the failure has to wake a producer that waits for room.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::vector<std::string> seen_by_other;
    int seen_by_failing = 0;
    ChunkPipeline pipeline({[&](std::string_view c) -> Result<void> {
                              seen_by_other.emplace_back(c);
                              return ok();
                            },
                            [&](std::string_view) -> Result<void> {
                              released.wait();
                              if (++seen_by_failing == 1) return fail(text);
                              return ok();
                            }},
                           2, 16);
    std::thread releaser;
    if (producer_waits) {
      releaser = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release.set_value();
      });
    } else {
      release.set_value();
    }
    std::string chunk;
    Result<void> pushed = ok();
    int n = 0;
    while (pushed && n < 100000) {
      chunk = chunk_text(n++);
      pushed = pipeline.push(chunk);
    }
    if (releaser.joinable()) releaser.join();
    ASSERT_FALSE(pushed) << producer_waits;
    EXPECT_EQ(pushed.error(), text);
    EXPECT_FALSE(pipeline.push(chunk));
    auto finished = pipeline.finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), text);
    EXPECT_EQ(seen_by_failing, 1);
    // What the other stage saw is a prefix of what was pushed, in order.
    ASSERT_LT(seen_by_other.size(), static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < seen_by_other.size(); ++i) EXPECT_EQ(seen_by_other[i], chunk_text(static_cast<int>(i)));
  }
}

TEST(ChunkPipeline, DroppedWithoutFinishEndsItsThreads) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  int calls = 0;
  {
    ChunkPipeline pipeline({[&](std::string_view) -> Result<void> {
                             if (++calls == 1) {
                               entered.set_value();
                               released.wait();
                             }
                             return ok();
                           }},
                           8, 16);
    std::string chunk;
    for (int i = 0; i < 5; ++i) {
      chunk = "x";
      ASSERT_TRUE(pipeline.push(chunk));
    }
    entered.get_future().wait();
    release.set_value();
  }
  // The chunk in hand is finished; the rest may or may not have been seen, but nothing runs on.
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, 5);
}
