#include "cache/store.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <thread>

#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/os/folders.h"
#include "platform/os/system.h"
#include "platform/os/utf8_path.h"
#include "support/runtime.h"
#include "support/sha256.h"

namespace tarvel::cache {
namespace {

constexpr std::size_t kMaxKeyBytes = 2000;

}  // namespace

Result<std::string> cache_folder() {
  auto data = platform::data_folder();
  if (!data) return fail(data.error());
  return platform::path_utf8(*data / "mw-cache");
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
  return platform::utf8_path_join(platform::utf8_path_join(*folder, "blobs"), hash);
}

Result<std::string> meta_path(std::string_view key) {
  auto folder = cache_folder();
  if (!folder) return fail(folder.error());
  return platform::utf8_path_join(platform::utf8_path_join(*folder, "urls"), support::sha256_hex(key) + ".json");
}

namespace {

// Meta files read before, each with the identity of the file it came from. Meta files are only
// ever replaced by renames, so a file with the same identity, size and time holds the same
// bytes: a repeated read costs one metadata query in place of an open, a read and a close.
class MetaMemo {
 public:
  struct Seen {
    std::string key_hash;
    std::optional<Meta> meta;  // none: only the key's hash is known
    platform::FileInfo file;
  };

  std::optional<Seen> find(std::string_view key) {
    std::lock_guard lock(m_);
    auto it = seen_.find(key);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }
  void keep(std::string_view key, Seen seen) {
    std::lock_guard lock(m_);
    if (seen_.size() >= kMaxKept && !seen_.contains(key)) seen_.clear();
    seen_.insert_or_assign(std::string(key), std::move(seen));
  }
  void forget(std::string_view key) {
    std::lock_guard lock(m_);
    if (auto it = seen_.find(key); it != seen_.end()) it->second.meta.reset();
  }
  void forget_all() {
    std::lock_guard lock(m_);
    seen_.clear();
  }

 private:
  static constexpr std::size_t kMaxKept = 8192;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex m_;
  std::unordered_map<std::string, Seen, Hash, std::equal_to<>> seen_;
};

MetaMemo& meta_memo() {
  static MetaMemo memo;
  return memo;
}

constexpr std::chrono::milliseconds kSettled{100};

// A meta file is a few hundred bytes; a link to a device in its place must not be read for ever.
constexpr std::uint64_t kMaxMetaFile = 16u << 20;

bool same_file(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.kind == platform::FileKind::Regular && b.kind == platform::FileKind::Regular && a.id == b.id &&
         a.id != platform::FileId{} && a.size == b.size && a.modified == b.modified;
}

}  // namespace

std::optional<Meta> read_meta(std::string_view key, MetaRead how) {
  auto folder = cache_folder();
  if (!folder) return std::nullopt;
  auto seen = meta_memo().find(key);
  std::string key_hash = seen ? std::move(seen->key_hash) : support::sha256_hex(key);
  const std::filesystem::path path =
      platform::utf8_path(platform::utf8_path_join(platform::utf8_path_join(*folder, "urls"), key_hash + ".json"));
  if (seen && seen->meta) {
    auto now = platform::file_info(path);
    if (now && same_file(*now, seen->file)) return std::move(seen->meta);
  }
  auto file = platform::File::open_read(path, platform::OpenRead::NeverWait);
  if (!file) return std::nullopt;
  // Only a file that is kept needs its identity; one about to be replaced is read alone.
  const bool keep = how == MetaRead::Keep;
  Result<platform::FileInfo> info = keep ? file->info() : fail("not asked");
  // Meta files are small and replaced by renames: a short read is their end.
  std::string bytes;
  if (!file->append_rest_up_to(bytes, kMaxMetaFile, platform::ReadEnd::ShortRead)) return std::nullopt;
  auto meta = parse_meta_bytes(bytes);
  if (!meta) return std::nullopt;
  // A meta file is named after its own key; one that says otherwise was damaged or swapped,
  // and answering with it would hand this key another key's body.
  if (meta->url != key) return std::nullopt;
  // A file changed in place within the file system's clock tick would keep its time; only one
  // that was already older than that when read is kept (racily clean entries stay out).
  if (keep && info && info->kind == platform::FileKind::Regular &&
      std::chrono::system_clock::now() - info->modified > kSettled)
    meta_memo().keep(key, MetaMemo::Seen{std::move(key_hash), *meta, *info});
  return std::move(*meta);
}

void forget_read_metas() { meta_memo().forget_all(); }

Result<void> write_meta(const Meta& meta) {
  auto path = meta_path(meta.url);
  if (!path) return fail(path.error());
  // Before and after: a read running beside the write may keep what it read, but the file's
  // identity tells it apart from the new one anyway.
  meta_memo().forget(meta.url);
  auto r = write_atomic(*path, meta_to_json(meta));
  meta_memo().forget(meta.url);
  return r;
}

Result<void> write_atomic(const std::string& target, std::string_view bytes) {
  const std::filesystem::path path = platform::utf8_path(target);
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty()) return fail("no folder");
  // Not flushed: the rename keeps every file old or new when the process dies, and what a
  // power loss takes the site can send again. A failed write removes its temporary file at
  // once: on a full disk every put would leave one more (each body has a name of its own).
  const platform::AtomicWrite how{.sync = false};
  auto r = platform::write_file_atomically(path, bytes, how);
  if (r) return r;
  // The folder is made by the first write that needs it; later writes do not look for it.
  // Tried again also when it exists now: a write beside this one may just have made it.
  if (!platform::exists(folder))
    if (auto made = platform::create_folders(folder); !made) return made;
  return platform::write_file_atomically(path, bytes, how);
}

void blocking_slices(std::size_t n, const std::function<void(std::size_t, std::size_t)>& fn) {
  support::run_in_slices(n, std::clamp(std::thread::hardware_concurrency(), 1u, 8u), fn);
}

Result<std::vector<BlobFile>> list_blobs() {
  auto folder = cache_folder();
  if (!folder) return fail(folder.error());
  const std::string blobs = platform::utf8_path_join(*folder, "blobs");
  std::vector<BlobFile> out;
  platform::list_files(
      platform::utf8_path(blobs),
      [&](platform::FolderEntry&& e) {
        out.push_back(BlobFile{platform::utf8_path_join(blobs, e.name), e.size, e.modified});
      },
      blocking_slices);
  return out;
}

namespace {

// The writer's process id in a temporary name of ours, or none for any other name.
std::optional<std::uint64_t> temporary_owner(std::string_view name) {
  if (name.size() < 64 + 5 || !is_hash_text(name.substr(0, 64)) || name.substr(64, 4) != ".tmp") return std::nullopt;
  std::string_view rest = name.substr(68);
  if (auto under = rest.find('_'); under != std::string_view::npos) {
    std::string_view n = rest.substr(under + 1);
    if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, under);
  }
  if (rest.empty() || rest.size() > 19 || rest.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return std::stoull(std::string(rest));
}

}  // namespace

void remove_stale_temporaries() {
  auto folder = cache_folder();
  if (!folder) return;
  const std::uint64_t self = platform::current_process_id();
  for (const char* sub : {"blobs", "urls"}) {
    const std::filesystem::path dir = platform::utf8_path(*folder, sub);
    auto names = platform::folder_names(dir);
    if (!names) continue;
    std::vector<std::filesystem::path> stale;
    for (const auto& name : *names) {
      auto owner = temporary_owner(name);
      if (owner && *owner != self && !platform::process_is_running(*owner)) stale.push_back(dir / platform::utf8_path(name));
    }
    if (!stale.empty()) (void)platform::remove_files(stale, blocking_slices);
  }
}

bool is_temporary_name(std::string_view name) { return temporary_owner(name).has_value(); }

}  // namespace tarvel::cache
