// The portable part of platform/files.h: whole-file reads and writes on File, and the one
// scheme of temporary names.
#include "platform/os/files.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/os/system.h"

namespace tarvel::platform {
namespace {

// Temporary names in use by this process's writes. The first write of a target uses the
// plain name "<stem>.tmp<pid>"; a write of the same target running beside it takes the next
// free "_<n>" suffix, so leftovers stay bounded by how many writes ran at once.
std::mutex g_temp_mutex;
std::set<std::filesystem::path::string_type, std::less<>> g_temp_in_use;

class TempName {
 public:
  explicit TempName(const std::filesystem::path& target) {
    // The process's id, asked once: a put's other system calls are few.
    static const std::string base = "tmp" + std::to_string(current_process_id());
    std::lock_guard lock(g_temp_mutex);
    for (unsigned n = 0;; ++n) {
      std::filesystem::path candidate = target;
      candidate.replace_extension(n == 0 ? base : base + "_" + std::to_string(n));
      if (g_temp_in_use.insert(candidate.native()).second) {
        path_ = std::move(candidate);
        return;
      }
    }
  }
  ~TempName() {
    std::lock_guard lock(g_temp_mutex);
    g_temp_in_use.erase(path_.native());
  }
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Result<void> write_whole(File& file, std::string_view bytes, bool sync) {
  if (auto r = file.write_all(bytes); !r) return r;
  if (sync)
    if (auto r = file.sync(); !r) return r;
  return file.close();
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, OpenRead how, ReadEnd end) {
  return read_file_up_to(path, std::numeric_limits<std::uint64_t>::max(), how, end);
}

Result<std::string> read_file_up_to(const std::filesystem::path& path, std::uint64_t limit, OpenRead how,
                                    ReadEnd end) {
  auto file = File::open_read(path, how);
  if (!file) return fail(file.error());
  std::string out;
  if (auto r = file->append_rest_up_to(out, limit, end); !r) return fail(r.error());
  return out;
}

Result<void> append_file_of_size(const std::filesystem::path& path, std::string& out, std::uint64_t expected,
                                 bool mark_used) {
  if (expected == 0 || expected >= (std::uint64_t{1} << 40)) return append_file(path, out, mark_used);
  const std::size_t start = out.size();
  const auto want = static_cast<std::size_t>(expected);
  {
    auto file = File::open_read(path, OpenRead::NeverWait);
    if (!file) return fail(file.error());
    out.resize(start + want + 1);
    auto n = file->read_some(out.data() + start, want + 1);
    out.resize(start + (n ? std::min(*n, want) : 0));
    if (n && *n == want) {
      if (mark_used) file->mark_used();
      return ok();
    }
  }
  // Another size, or something other than a file: the usual course, from the start.
  out.resize(start);
  return append_file(path, out, mark_used);
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes, unsigned permissions) {
  auto file = File::create(path, permissions);
  if (!file) return fail(file.error());
  return write_whole(*file, bytes, false);
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   const AtomicWrite& options) {
  TempName temp(target);
  auto file = File::create_fresh(temp.path(), options.permissions);
  if (!file) return fail(file.error());
  auto r = write_whole(*file, bytes, options.sync);
  if (r) r = options.sync ? rename_file(temp.path(), target) : replace_file_unflushed(temp.path(), target);
  if (!r) {
    *file = File();  // closed first: Windows cannot remove an open file
    (void)remove_file(temp.path());
  }
  return r;
}

}  // namespace tarvel::platform
