/*
 * Runs the cache commands' jobs on top of the store: notes become feed meta files, hashes are
 * checked against stored bodies, the blob listing is summed, and the cache folder is removed.
 * cache_clear also resets the running count and drops what read_meta remembered.
 */
#include "cache/ops.h"

#include "cache/get_put.h"
#include "cache/store.h"
#include "platform/os/files.h"
#include "platform/os/utf8_path.h"

namespace tarvel::cache {

Result<void> cache_note(std::string_view key, std::string_view hash, std::string_view type) {
  if (!is_cache_key(key) || !is_hash_text(hash)) return ok();
  // A key the feed already noted with the same hash is not rewritten, so repeating a note costs
  // one read.
  if (auto old = read_meta(key); old && old->feed && old->sha == hash) return ok();
  Meta m;
  m.url = std::string(key);
  m.sha = std::string(hash);
  m.type = std::string(type);
  m.etag = "\"" + std::string(hash) + "\"";
  m.immutable = false;
  m.feed = true;
  return write_meta(m);
}

Result<void> mw_cache_note_job(std::vector<Note> notes) {
  // With 25,000 notes only the first 20,000 are written; the rest are dropped without an error.
  const std::size_t n = std::min(notes.size(), kNotesMax);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto r = cache_note(notes[i].key, notes[i].hash, notes[i].type); !r) return r;
  }
  return ok();
}

bool blob_is_missing(std::string_view hash) {
  if (!is_hash_text(hash)) return false;
  auto path = blob_path(hash);
  // Without a data folder, no hash counts as missing.
  if (!path) return false;
  return !platform::exists(platform::utf8_path(*path));
}

std::vector<std::string> mw_cache_missing_job(std::vector<std::string> hashes) {
  std::vector<std::string> out;
  for (auto& h : hashes)
    if (blob_is_missing(h)) out.push_back(std::move(h));
  return out;
}

CacheInfo cache_info() {
  CacheInfo info;
  info.max = CACHE_MAX;
  if (auto listed = list_blobs()) {
    info.files = listed->size();
    for (const auto& b : *listed) info.bytes += b.size;
  }
  return info;
}

std::string cache_info_to_json(const CacheInfo& info) {
  return "{\"bytes\":" + std::to_string(info.bytes) + ",\"files\":" + std::to_string(info.files) +
         ",\"max\":" + std::to_string(info.max) + "}";
}

CacheInfo mw_cache_info_job() { return cache_info(); }

Result<void> cache_clear() {
  auto folder = cache_folder();
  if (!folder) return fail(folder.error());
  const auto path = platform::utf8_path(*folder);
  if (platform::exists(path)) {
    auto r = platform::remove_tree(path);
    // This runs even when the removal fails, since part of the folder may already be gone.
    forget_read_metas();
    if (!r) return r;
  }
  std::lock_guard lock(cache_total().lock);
  cache_total().count = 0;
  return ok();
}

Result<void> mw_cache_clear_job() { return cache_clear(); }

}  // namespace tarvel::cache
