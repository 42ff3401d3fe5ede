#include "cache/store.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "cache/files.h"
#include "support/data_folder.h"
#include "support/sha256.h"

namespace tarvel {
namespace {

constexpr std::size_t kMaxKeyBytes = 2000;

// Temporary names in use by this process's writes. The first write of a target uses the
// plain name "<stem>.tmp<pid>"; a write of the same target running beside it takes the next
// free "_<n>" suffix, so leftovers stay bounded by how many writes ran at once.
std::mutex g_temp_mutex;
std::set<std::string, std::less<>> g_temp_in_use;

class TempName {
 public:
  explicit TempName(const std::string& target) {
    std::filesystem::path p(target);
    const std::string base = "tmp" + std::to_string(::getpid());
    std::lock_guard lock(g_temp_mutex);
    for (unsigned n = 0;; ++n) {
      std::filesystem::path candidate = p;
      candidate.replace_extension(n == 0 ? base : base + "_" + std::to_string(n));
      if (g_temp_in_use.insert(candidate.string()).second) {
        name_ = candidate.string();
        return;
      }
    }
  }
  ~TempName() {
    std::lock_guard lock(g_temp_mutex);
    g_temp_in_use.erase(name_);
  }
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  const std::string& str() const { return name_; }

 private:
  std::string name_;
};

}  // namespace

Result<std::string> cache_folder() {
  auto data = data_folder();
  if (!data) return fail(data.error());
  return *data + "/mw-cache";
}

bool is_cache_key(std::string_view key) {
  if (key.size() > kMaxKeyBytes) return false;
  return key.starts_with("/lib/godot/") || key.starts_with("/lib/mw/") || key.starts_with("/platform/mosswright/");
}

bool is_hash_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> blob_path(std::string_view hash) {
  if (!is_hash_text(hash)) return fail("not a hash: " + std::string(hash));
  auto folder = cache_folder();
  if (!folder) return fail(folder.error());
  return *folder + "/blobs/" + std::string(hash);
}

Result<std::string> meta_path(std::string_view key) {
  auto folder = cache_folder();
  if (!folder) return fail(folder.error());
  return *folder + "/urls/" + sha256_hex(key) + ".json";
}

std::optional<Meta> read_meta(std::string_view key) {
  auto path = meta_path(key);
  if (!path) return std::nullopt;
  auto bytes = files::read_file(*path);
  if (!bytes) return std::nullopt;
  auto meta = parse_meta_bytes(*bytes);
  if (!meta) return std::nullopt;
  // A meta file is named after its own key; one that says otherwise was damaged or swapped,
  // and answering with it would hand this key another key's body.
  if (meta->url != key) return std::nullopt;
  return std::move(*meta);
}

Result<void> write_meta(const Meta& meta) {
  auto path = meta_path(meta.url);
  if (!path) return fail(path.error());
  return write_atomic(*path, meta_to_json(meta));
}

Result<void> write_atomic(const std::string& target, std::string_view bytes) {
  const std::string folder = files::parent_of(target);
  if (folder.empty()) return fail("no folder");
  if (auto r = files::create_folders(folder); !r) return r;
  TempName temp(target);
  if (auto r = files::write_file(temp.str(), bytes); !r) return r;
  return files::rename_file(temp.str(), target);
}

Result<std::vector<BlobFile>> list_blobs() {
  auto folder = cache_folder();
  if (!folder) return fail(folder.error());
  const std::string blobs = *folder + "/blobs";
  std::vector<BlobFile> out;
  files::list_folder(blobs, [&](files::Entry&& e) {
    out.push_back(BlobFile{blobs + "/" + e.name, e.size, e.modified});
  });
  return out;
}

}  // namespace tarvel
