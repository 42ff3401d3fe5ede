#pragma once
// Reading and storing one cache key, the running byte count and the eviction that keeps the
// stored bodies within CACHE_MAX.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cache/meta.h"
#include "support/result.h"

namespace tarvel::cache {

inline constexpr std::uint64_t CACHE_MAX = 4294967296ULL;
// Eviction stops once the listed bodies total at most this (CACHE_MAX / 10 * 8, in whole numbers).
inline constexpr std::uint64_t kCacheEvictTo = CACHE_MAX / 10 * 8;

// This process's estimate of the bytes in blobs: no count until the first new body is stored.
// That first count lists the folder in the background (on the blocking pool); puts go on
// meanwhile and note their new bodies, which the listing's end adds unless it saw them. A put
// that has to wait for the count before any thread has begun it makes the count itself: the
// pool's threads may all be held by such puts.
struct CacheTotal {
  std::mutex lock;
  std::optional<std::uint64_t> count;

  // The background count, all under lock.
  std::condition_variable settled;  // notified when a background count ends
  bool counting = false;
  bool count_begun = false;  // a thread has taken the count on (the pool's job, or a waiter)
  std::uint64_t max = 0, evict_to = 0;                    // the limits it evicts to when it ends
  std::map<std::string, std::uint64_t> stored_meanwhile;  // path -> size of bodies stored meanwhile
  std::uint64_t bytes_meanwhile = 0;
  // Bodies being written now: a count that ends between a body's write and its noting may
  // have listed it already, and must not have it added twice.
  struct Writing {
    int writers = 0;
    bool listed = false;
  };
  std::map<std::string, Writing> writing;
};
// The one count of this process (tests reach it here, under its lock).
CacheTotal& cache_total();

// Bodies stored while the first count runs may add up to this before a put waits for the count
// (and the eviction it may bring): 64 MiB at the real limit.
constexpr std::uint64_t unchecked_while_counting(std::uint64_t max) { return max / 64; }

struct CacheHit {
  Meta meta;
  std::string body;
};

// None on every failure; a hit marks the body as recently used.
std::optional<CacheHit> cache_get(std::string_view key);
// The raw reply: empty on a miss, else n (u32 little-endian), n bytes of Meta JSON, the body.
std::string mw_cache_get_job(std::string key);

// Stores the body under its SHA-256 and the key's Meta; evicts the least recently used bodies
// when the count passes CACHE_MAX.
Result<void> cache_put(Meta meta, std::string_view body);
Result<void> mw_cache_put_job(Meta meta, std::string body);

// Adds the body just written at `path` to the count and evicts when needed. Without a count
// yet it starts the background count and returns at once; while that runs the body is noted,
// and once the bodies noted pass unchecked_while_counting(max) the call waits for the count.
// `start` runs the background count (the blocking pool when empty; tests hold it).
using StartCount = std::function<void(std::function<void()>)>;
// Marks a new body's file as being written (before it can be seen in the folder); the
// count_stored_body after the write (or forget_body_write after a failed one) ends that.
void begin_body_write(const std::string& path);
void forget_body_write(const std::string& path);
void count_stored_body(const std::string& path, std::uint64_t size, std::uint64_t max = CACHE_MAX,
                       std::uint64_t evict_to = kCacheEvictTo, const StartCount& start = {});
// As count_stored_body, but the count is made (or waited for) before it returns the new count.
// Callers other than the store are tests and benchmarks.
std::uint64_t count_new_body(std::uint64_t size, std::uint64_t max = CACHE_MAX,
                             std::uint64_t evict_to = kCacheEvictTo);
// Waits until no background count runs (making it here if no thread has begun it).
void settle_count();

}  // namespace tarvel::cache
