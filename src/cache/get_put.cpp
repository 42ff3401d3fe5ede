#include "cache/get_put.h"

#include <algorithm>
#include <unordered_map>

#include "cache/store.h"
#include "platform/os/files.h"
#include "platform/os/utf8_path.h"
#include "support/runtime.h"
#include "support/sha256.h"

namespace tarvel::cache {

namespace {

// At namespace scope: made before main, so no call pays for a first-use check.
CacheTotal the_total;

}  // namespace

CacheTotal& cache_total() { return the_total; }

namespace {

struct Found {
  Meta meta;
  std::string path;
};

// Sizes of bodies read before, by hash: a body's size follows from its name, so a get that
// knows it reads the body without asking the file for it.
class BodySizes {
 public:
  std::optional<std::uint64_t> find(const std::string& hash) {
    std::lock_guard lock(m_);
    auto it = sizes_.find(hash);
    if (it == sizes_.end()) return std::nullopt;
    return it->second;
  }
  void keep(const std::string& hash, std::uint64_t size) {
    std::lock_guard lock(m_);
    if (sizes_.size() >= kMaxKept && !sizes_.contains(hash)) sizes_.clear();
    sizes_[hash] = size;
  }

 private:
  static constexpr std::size_t kMaxKept = 8192;
  std::mutex m_;
  std::unordered_map<std::string, std::uint64_t> sizes_;
};

BodySizes& body_sizes() {
  static BodySizes sizes;
  return sizes;
}

// Appends the body to out and marks it used.
bool read_body(const std::string& hash, const std::string& path, std::string& out) {
  const std::size_t start = out.size();
  const auto known = body_sizes().find(hash);
  const auto file = platform::utf8_path(path);
  auto r = known ? platform::append_file_of_size(file, out, *known, /*mark_used=*/true)
                 : platform::append_file(file, out, /*mark_used=*/true);
  if (!r) return false;
  if (!known || *known != out.size() - start) body_sizes().keep(hash, out.size() - start);
  return true;
}

std::optional<Found> find_body(std::string_view key) {
  if (!is_cache_key(key)) return std::nullopt;
  auto meta = read_meta(key);
  if (!meta) return std::nullopt;
  auto path = blob_path(meta->sha);
  if (!path) return std::nullopt;
  return Found{std::move(*meta), std::move(*path)};
}

// Lists blobs and removes the oldest until the total is at most evict_to; the remaining total.
std::optional<std::uint64_t> evict(std::uint64_t evict_to) {
  remove_stale_temporaries();
  auto listed = list_blobs();
  if (!listed) return std::nullopt;
  auto& blobs = *listed;
  std::stable_sort(blobs.begin(), blobs.end(),
                   [](const BlobFile& a, const BlobFile& b) { return a.modified < b.modified; });
  std::uint64_t s = 0;
  for (const auto& b : blobs) s += b.size;
  // Oldest first until the total is at most evict_to. The shortest run of entries that would
  // get there is removed as one batch; a body that cannot be removed stays and still counts,
  // so the walk goes on past the batch when some removals failed.
  std::size_t next = 0;
  while (s > evict_to && next < blobs.size()) {
    std::vector<std::filesystem::path> batch;
    std::uint64_t planned = s;
    std::size_t i = next;
    for (; i < blobs.size() && planned > evict_to; ++i) {
      batch.push_back(platform::utf8_path(blobs[i].path));
      planned -= blobs[i].size;
    }
    const std::vector<bool> removed = platform::remove_files(batch, blocking_slices);
    for (std::size_t k = 0; k < batch.size(); ++k)
      if (removed[k]) s -= blobs[next + k].size;
    next = i;
  }
  return s;
}

}  // namespace

std::optional<CacheHit> cache_get(std::string_view key) {
  auto found = find_body(key);
  if (!found) return std::nullopt;
  CacheHit hit{std::move(found->meta), {}};
  if (!read_body(hit.meta.sha, found->path, hit.body)) return std::nullopt;
  return hit;
}

std::string mw_cache_get_job(std::string key) {
  auto found = find_body(key);
  if (!found) return {};
  const std::string json = meta_to_json(found->meta);
  const auto n = static_cast<std::uint32_t>(json.size());
  std::string reply;
  reply.reserve(4 + json.size());
  for (int i = 0; i < 4; ++i) reply.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  reply += json;
  // The body lands straight behind the head: one buffer, no second copy.
  if (!read_body(found->meta.sha, found->path, reply)) return {};
  return reply;
}

namespace {

// Under the lock, with a count: adds the body and evicts when the count passes max.
void add_to_count(std::uint64_t size, std::uint64_t max, std::uint64_t evict_to) {
  const std::uint64_t t = *cache_total().count + size;
  cache_total().count = t;
  if (t > max) {
    if (auto s = evict(evict_to)) cache_total().count = *s;
  }
}

// The first count of this process, made by the thread that took it on (count_begun set).
// Bodies stored meanwhile that the listing missed are added; a count set meanwhile (a clear)
// wins over the listing's. Called and returns with lock held; unlocks it while listing.
void make_count(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  std::vector<BlobFile> listed;
  try {
    // Leftovers of killed writes go before they are counted.
    remove_stale_temporaries();
    if (auto l = list_blobs()) listed = std::move(*l);
  } catch (...) {
    listed.clear();  // counted as an empty folder, as a failed listing is
  }
  lock.lock();
  try {
    if (!cache_total().count) {
      auto& meanwhile = cache_total().stored_meanwhile;
      std::uint64_t t = 0;
      auto& writing = cache_total().writing;
      for (const auto& b : listed) {
        // A write in flight: its body is noted when it lands, or it is gone.
        if (is_temporary_name(std::string_view(b.path).substr(b.path.find_last_of("/\\") + 1))) continue;
        t += b.size;
        if (auto it = meanwhile.find(b.path); it != meanwhile.end()) meanwhile.erase(it);
        if (!writing.empty())
          if (auto w = writing.find(b.path); w != writing.end()) w->second.listed = true;
      }
      for (const auto& [path, size] : meanwhile) t += size;
      cache_total().count = 0;
      add_to_count(t, cache_total().max, cache_total().evict_to);
    }
  } catch (...) {
    // An eviction that could not finish is caught up by the next one.
  }
  cache_total().counting = false;
  cache_total().count_begun = false;
  cache_total().stored_meanwhile.clear();
  cache_total().bytes_meanwhile = 0;
  cache_total().settled.notify_all();
}

// Until no count runs. A count no thread has begun yet is made here rather than waited for:
// its job may sit behind this very caller on the pool.
void wait_for_count(std::unique_lock<std::mutex>& lock) {
  while (cache_total().counting) {
    if (!cache_total().count_begun) {
      cache_total().count_begun = true;
      make_count(lock);
    } else {
      cache_total().settled.wait(lock);
    }
  }
}

// The background count's job: makes the count unless a waiter has taken it on already.
void background_count() {
  std::unique_lock lock(cache_total().lock);
  if (!cache_total().counting || cache_total().count_begun) return;
  cache_total().count_begun = true;
  make_count(lock);
}

}  // namespace

void begin_body_write(const std::string& path) {
  std::lock_guard lock(cache_total().lock);
  ++cache_total().writing[path].writers;
}

namespace {
// Ends a write begun by begin_body_write; whether a finished count listed its file.
bool end_body_write(const std::string& path) {
  auto it = cache_total().writing.find(path);
  if (it == cache_total().writing.end()) return false;
  const bool listed = it->second.listed;
  if (--it->second.writers <= 0) cache_total().writing.erase(it);
  return listed;
}
}  // namespace

void forget_body_write(const std::string& path) {
  std::lock_guard lock(cache_total().lock);
  (void)end_body_write(path);
}

void count_stored_body(const std::string& path, std::uint64_t size, std::uint64_t max, std::uint64_t evict_to,
                       const StartCount& start) {
  std::unique_lock lock(cache_total().lock);
  const bool listed = end_body_write(path);
  if (cache_total().count) {
    // The count that just ended listed this body already.
    if (!listed) add_to_count(size, max, evict_to);
    return;
  }
  auto [it, added] = cache_total().stored_meanwhile.try_emplace(path, size);
  if (added) cache_total().bytes_meanwhile += size;
  if (!cache_total().counting) {
    cache_total().counting = true;
    cache_total().max = max;
    cache_total().evict_to = evict_to;
    try {
      if (start) start(background_count);
      else support::blocking_pool().submit(support::Work(background_count));
    } catch (...) {
      // No thread for it: counted here instead, the listing holding this body.
      cache_total().counting = false;
      cache_total().stored_meanwhile.clear();
      cache_total().bytes_meanwhile = 0;
      lock.unlock();
      (void)count_new_body(0, max, evict_to);
    }
    return;
  }
  // Past this much unchecked the store may be well over its limit: wait for the count, whose
  // end counts this body too and evicts when needed.
  if (cache_total().bytes_meanwhile > unchecked_while_counting(cache_total().max)) wait_for_count(lock);
}

std::uint64_t count_new_body(std::uint64_t size, std::uint64_t max, std::uint64_t evict_to) {
  std::unique_lock lock(cache_total().lock);
  wait_for_count(lock);
  if (!cache_total().count) {
    // The first count of this process: leftovers of killed writes go before they are counted.
    remove_stale_temporaries();
    std::uint64_t t = 0;
    if (auto listed = list_blobs())
      for (const auto& b : *listed) t += b.size;
    cache_total().count = t;
    size = 0;  // the listing holds the body just written
  }
  add_to_count(size, max, evict_to);
  return *cache_total().count;
}

void settle_count() {
  std::unique_lock lock(cache_total().lock);
  wait_for_count(lock);
}

Result<void> cache_put(Meta meta, std::string_view body) {
  if (!is_cache_key(meta.url)) return fail(meta.url + " is not a MW address");
  const std::string sha = support::sha256_hex(body);
  auto path = blob_path(sha);
  if (!path) return fail(path.error());
  if (!platform::exists(platform::utf8_path(*path))) {
    begin_body_write(*path);
    if (auto r = write_atomic(*path, body); !r) {
      forget_body_write(*path);
      return r;
    }
    count_stored_body(*path, body.size());
  }
  if (auto old = read_meta(meta.url, MetaRead::Replacing)) meta.feed = old->feed && old->sha == sha;
  meta.sha = sha;
  return write_meta(meta);
}

Result<void> mw_cache_put_job(Meta meta, std::string body) { return cache_put(std::move(meta), body); }

}  // namespace tarvel::cache
