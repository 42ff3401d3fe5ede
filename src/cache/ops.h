#pragma once
// Notes from the library feed, the list of missing bodies, the store's size and clearing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cache/note.h"
#include "support/result.h"

namespace tarvel::cache {

// Records the key as a feed Meta naming the hash; a bad key or hash is passed over (success).
Result<void> cache_note(std::string_view key, std::string_view hash, std::string_view type);
// The first 20,000 notes in order; the first failing write ends the job with its text.
Result<void> mw_cache_note_job(std::vector<Note> notes);
inline constexpr std::size_t kNotesMax = 20000;

// True only for a well-formed hash whose body is not stored.
bool blob_is_missing(std::string_view hash);
// The missing ones in the given order, duplicates kept.
std::vector<std::string> mw_cache_missing_job(std::vector<std::string> hashes);

struct CacheInfo {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t max = 0;
  bool operator==(const CacheInfo&) const = default;
};
// From the listing of blobs, not from the running count; cannot fail.
CacheInfo cache_info();
// {"bytes":B,"files":F,"max":M}: keys in ascending byte order.
std::string cache_info_to_json(const CacheInfo& info);
CacheInfo mw_cache_info_job();

// Removes the whole cache folder and sets the running count to 0.
Result<void> cache_clear();
Result<void> mw_cache_clear_job();

}  // namespace tarvel::cache
