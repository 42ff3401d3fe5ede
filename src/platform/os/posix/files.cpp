// The POSIX half of platform/files.h.
#include "platform/os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarvel::platform {
namespace {

// Below these counts the per-file system calls cost less than spreading them over threads.
constexpr std::size_t kSlicedListing = 4096;
constexpr std::size_t kSlicedRemoval = 1024;

// Adds whole seconds and nanoseconds since the epoch, then casts to FileTime's tick with
// duration_cast, which drops any finer part.
FileTime to_time(const struct timespec& ts) {
  using namespace std::chrono;
  return FileTime(duration_cast<FileTime::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

// With no runner, or fewer than min_sliced items, fn gets all of [0, n) on this thread; otherwise
// slices splits the range. For a listing, 5000 names are sliced and 100 are not.
void run_sliced(std::size_t n, std::size_t min_sliced, const SliceRunner& slices,
                const std::function<void(std::size_t, std::size_t)>& fn) {
  if (slices && n >= min_sliced) slices(n, fn);
  else fn(0, n);
}

}  // namespace

// Reads exactly the size reported by the open handle. A folder fails with EISDIR's text and any
// other non-regular kind with EINVAL's; the file is marked used only after the append succeeded.
Result<void> append_file(const std::filesystem::path& path, std::string& out, bool mark_used) {
  auto file = File::open_read(path, OpenRead::NeverWait);
  if (!file) return fail(file.error());
  auto info = file->info();
  if (!info) return fail(info.error());
  if (info->kind != FileKind::Regular) return fail(os_error_text(info->kind == FileKind::Folder ? EISDIR : EINVAL));
  // Cache files are replaced by renames, never changed in place: the size read here is the
  // whole file, and no further read is needed to find its end.
  if (auto r = file->append_up_to(out, info->size); !r) return r;
  if (mark_used) file->mark_used();
  return ok();
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_os_error());
  return ok();
}

// A rename replaces a file whoever holds it open.
Result<void> check_replaceable(const std::filesystem::path&) { return ok(); }

// Take from=tmp and to=cache: after the exchange, cache holds the new data and tmp names the old
// file, which is then unlinked. Any unlink result other than EISDIR returns success.
Result<void> replace_file_unflushed(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef RENAME_EXCHANGE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
    // The old file now has the temporary name. A folder swapped out by mistake goes back, as
    // rename would have refused it.
    if (::unlink(from.c_str()) == 0 || errno != EISDIR) return ok();
    // Saved before the second exchange can overwrite errno.
    const int err = errno;
    (void)::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
    return fail(os_error_text(err));
  }
  // No target yet, or a file system without the exchange: the plain rename.
#endif
  return rename_file(from, to);
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(last_os_error());
  return ok();
}

// stat follows links, so a dangling link reads as absent, as does any other stat failure.
bool exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<FileInfo> file_info(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(last_os_error());
  FileInfo info;
  info.kind = S_ISREG(st.st_mode) ? FileKind::Regular : S_ISDIR(st.st_mode) ? FileKind::Folder : FileKind::Other;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified = to_time(st.st_mtim);
  info.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return info;
}

// The access time is left alone (UTIME_OMIT). The division truncates toward zero, so -1500000000
// ns gives -1 s and -500000000 ns, which is normalised to -2 s and 500000000 ns.
bool set_modified(const std::filesystem::path& path, FileTime t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{0, UTIME_OMIT},
                              {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1000000000;
    times[1].tv_sec -= 1;
  }
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

Result<void> make_executable(const std::filesystem::path& path) {
  // Sets every mode bit: read, write and run for the owner, and read and run for the group and
  // others.
  if (::chmod(path.c_str(), 0755) != 0) return fail(last_os_error());
  return ok();
}

// Works in three passes. First it takes names from readdir, skipping . and .. and whatever the
// folder marks as a folder or link. Then it runs fstatat on each name relative to the open folder,
// sliced when there are many. Last it calls each in readdir order; a name whose stat fails is
// dropped.
bool list_files(const std::filesystem::path& folder, const std::function<void(FolderEntry&&)>& each,
                const SliceRunner& slices) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  const int dfd = ::dirfd(dir);
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(dir)) {
    const char* name = de->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    if (de->d_type == DT_DIR || de->d_type == DT_LNK) continue;
    names.emplace_back(name);
  }
  // Size and time from the folder itself: no file is opened.
  struct Slot {
    bool ok = false;
    std::uint64_t size = 0;
    struct timespec mtime {};
  };
  // One slot per name; each slice writes only its own indexes.
  std::vector<Slot> slots(names.size());
  run_sliced(names.size(), kSlicedListing, slices, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      struct stat st;
      // Entries of unknown d_type pass the readdir filter and are sorted out here.
      // AT_SYMLINK_NOFOLLOW makes a link report itself, so the link is skipped and its target is
      // never read.
      if (::fstatat(dfd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
      slots[i] = Slot{true, static_cast<std::uint64_t>(st.st_size), st.st_mtim};
    }
  });
  ::closedir(dir);
  // each runs on the calling thread, and each name is moved out of the list.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (slots[i].ok) each(FolderEntry{std::move(names[i]), slots[i].size, to_time(slots[i].mtime)});
  return true;
}

// Every entry but . and .., folders and links included, in readdir order; nullopt only when the
// folder cannot be opened.
std::optional<std::vector<std::string>> folder_names(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(dir)) {
    const char* name = de->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::vector<bool> remove_files(const std::vector<std::filesystem::path>& paths, const SliceRunner& slices) {
  // char rather than bool: std::vector<bool> packs flags into shared words, so slices writing
  // neighbouring indexes would race.
  std::vector<char> done(paths.size(), 0);
  run_sliced(paths.size(), kSlicedRemoval, slices, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) done[i] = ::unlink(paths[i].c_str()) == 0;
  });
  return std::vector<bool>(done.begin(), done.end());
}

// Makes each missing parent too; a folder that already exists is no error.
Result<void> create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return ok();
}

Result<void> remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return ok();
}

}  // namespace tarvel::platform
