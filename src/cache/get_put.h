#pragma once
// Reading and storing one cache key, the running byte count and the eviction that keeps the
// stored bodies within CACHE_MAX.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cache/meta.h"
#include "support/result.h"

namespace tarvel::cache {

inline constexpr std::uint64_t CACHE_MAX = 4294967296ULL;
// Eviction stops once the listed bodies total at most this (CACHE_MAX / 10 * 8, in whole numbers).
inline constexpr std::uint64_t CACHE_EVICT_TO = CACHE_MAX / 10 * 8;

// This process's estimate of the bytes in blobs: no count until the first new body is stored.
struct CacheTotal {
  std::mutex lock;
  std::optional<std::uint64_t> count;
};
extern CacheTotal cache_total;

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

// Adds a just-written body of `size` bytes to cache_total and evicts when needed; returns the
// new count. Callers other than cache_put are tests and benchmarks.
std::uint64_t count_new_body(std::uint64_t size, std::uint64_t max = CACHE_MAX,
                             std::uint64_t evict_to = CACHE_EVICT_TO);

}  // namespace tarvel::cache
