#pragma once
// The cache on disk: bodies under their SHA-256 in mw-cache/blobs, one meta file per cache
// key in mw-cache/urls, every file written whole under a temporary name and renamed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/meta.h"
#include "support/result.h"

namespace tarvel::cache {

// data_folder joined with "mw-cache"; creates nothing.
Result<std::string> cache_folder();

// At most 2000 bytes, beginning with "/lib/godot/", "/lib/mw/" or "/platform/mosswright/".
bool is_cache_key(std::string_view key);
// Exactly 64 bytes of '0'-'9' and 'a'-'f'.
bool is_hash_text(std::string_view text);

// Fails with "not a hash: {}" or data_folder's text.
Result<std::string> blob_path(std::string_view hash);
// The key is not tested here.
Result<std::string> meta_path(std::string_view key);

// None for any failure: no data folder, no file, damaged content, or a file that names
// another key. A meta file read before and not replaced since is not read again.
// `replacing`: the caller writes the key's meta next, so what is read is not remembered
// (and the file's identity is not asked for).
enum class MetaRead { Keep, Replacing };
std::optional<Meta> read_meta(std::string_view key, MetaRead how = MetaRead::Keep);
Result<void> write_meta(const Meta& meta);
// Drops what read_meta kept of the files it read (after the folder was removed).
void forget_read_metas();

// Creates the target's folder, writes a temporary file beside the target and renames it
// over the target, so a reader sees the old or the new whole file. Not flushed to the disk.
// A failed write removes its temporary file; only a write that died with its process leaves
// one (remove_stale_temporaries).
Result<void> write_atomic(const std::string& target, std::string_view bytes);

// Spreads the per-file system calls of a big folder (listing, eviction) over the blocking
// pool; a platform::SliceRunner.
void blocking_slices(std::size_t n, const std::function<void(std::size_t, std::size_t)>& fn);

struct BlobFile {
  std::string path;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

// Every plain file in blobs (leftover temporary files included); an absent folder lists
// nothing. Fails only with data_folder's text.
Result<std::vector<BlobFile>> list_blobs();
// Whether a name in blobs is one of our atomic writes' temporary files.
bool is_temporary_name(std::string_view name);

// Removes the temporary files ("<hash>.tmp<pid>", "<hash>.tmp<pid>_<n>") in blobs and urls
// whose writing process no longer runs: a write killed before its rename leaves one. Files of
// running processes, this one included, stay.
void remove_stale_temporaries();

}  // namespace tarvel::cache
