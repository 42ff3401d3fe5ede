#pragma once
// File-system steps, each failing with the system's error text.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/file.h"
#include "support/result.h"

namespace tarvel::platform {

// The whole file.
Result<std::string> read_file(const std::filesystem::path& path, OpenRead how = OpenRead::MayWait,
                              ReadEnd end = ReadEnd::ZeroRead);
// The whole file, failing when it holds more than `limit` bytes: for files of ours that a
// link to a device, or a file of another's, could make endless.
Result<std::string> read_file_up_to(const std::filesystem::path& path, std::uint64_t limit,
                                    OpenRead how = OpenRead::MayWait, ReadEnd end = ReadEnd::ZeroRead);
// Appends the whole regular file to out (which may already hold a prefix): its size is
// taken once, for files replaced by renames and never changed in place. A pipe in its place
// does not hold the caller. out is unchanged on failure. mark_used then sets the last-write
// time to now (a failure of that is ignored).
Result<void> append_file(const std::filesystem::path& path, std::string& out, bool mark_used = false);
// As append_file, for a file expected to hold `expected` bytes (more than 0), as one stored
// under the hash of its bytes: one read of a byte more finds its end without asking its size.
// Any other count takes append_file's course.
Result<void> append_file_of_size(const std::filesystem::path& path, std::string& out, std::uint64_t expected,
                                 bool mark_used = false);
// Created with the permissions (before the umask), or truncated when it exists; written whole.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes, unsigned permissions = 0666);

struct AtomicWrite {
  bool sync = false;            // flushed to the disk before the rename
  unsigned permissions = 0666;  // of the new file, before the umask
};

// Written under a temporary name beside the target and renamed over it, so a reader sees
// the old file or the new one and never a part; a failed write removes its temporary file.
// The temporary file is made fresh (File::create_fresh): a link under its name is not followed.
// The temporary name is "<stem>.tmp<pid>"; a write of the same target running beside it in
// this process takes the lowest free "<stem>.tmp<pid>_<n>", so leftovers stay bounded by how
// many writes ran at once. The target's folder must exist.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   const AtomicWrite& options = {});

// Replaces an existing target.
Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Whether a rename could replace the file now (an absent one can): on Windows a file that
// another program holds open without sharing it for deletion cannot be replaced until it is
// closed, and the failure is the system's text. Always so elsewhere.
Result<void> check_replaceable(const std::filesystem::path& path);
// As rename_file, for a file that was not flushed: readers see the old file or the new one
// all the same, but the system is not asked to write the new file out first. (On Linux, ext4
// starts writing out a file renamed over another before the rename returns, ~1 ms on a busy
// disk; swapping the two names and removing the old file spares that.)
Result<void> replace_file_unflushed(const std::filesystem::path& from, const std::filesystem::path& to);
Result<void> create_folders(const std::filesystem::path& path);
Result<void> remove_file(const std::filesystem::path& path);
// The path and everything under it; an absent path is no failure.
Result<void> remove_tree(const std::filesystem::path& path);
// True when the path's metadata can be read (a folder counts; links are followed).
bool exists(const std::filesystem::path& path);
// Links are followed.
Result<FileInfo> file_info(const std::filesystem::path& path);
bool set_modified(const std::filesystem::path& path, FileTime time);
// A downloaded program made runnable (rwxr-xr-x); nothing to do where files carry no such bit.
Result<void> make_executable(const std::filesystem::path& path);

// Spreads a long run of per-file system calls over threads: calls fn(begin, end) over
// contiguous slices covering [0, n) exactly once and returns when all are done. An empty
// runner means everything on the calling thread.
using SliceRunner = std::function<void(std::size_t n, const std::function<void(std::size_t, std::size_t)>& fn)>;

struct FolderEntry {
  std::string name;
  std::uint64_t size = 0;
  FileTime modified;
};
// Plain entries of a folder (no sub-folders, no symbolic links or junctions; on Windows a
// deduplicated or cloud-placeholder file is plain), in the listing's order.
// Size and time come from the folder itself (no file is opened); a big folder's are taken
// through slices. False when the folder cannot be opened.
bool list_files(const std::filesystem::path& folder, const std::function<void(FolderEntry&&)>& each,
                const SliceRunner& slices = {});
// Every name in a folder but "." and "..", in the listing's order; none when it cannot be opened.
std::optional<std::vector<std::string>> folder_names(const std::filesystem::path& folder);
// Removes each file; true where the removal succeeded. A big batch runs through slices.
std::vector<bool> remove_files(const std::vector<std::filesystem::path>& paths, const SliceRunner& slices = {});

}  // namespace tarvel::platform
