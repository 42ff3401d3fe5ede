#pragma once
// The few file-system steps the cache needs, each failing with the system's error text.
// Kept in one place so another platform can supply its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tarvel::files {

using FileTime = std::chrono::system_clock::time_point;

// Appends the whole regular file to out (which may already hold a prefix); out is unchanged
// on failure. mark_used then sets its last-write time to now (a failure of that is ignored).
Result<void> append_file(const std::string& path, std::string& out, bool mark_used = false);
Result<std::string> read_file(const std::string& path);
// Created, or truncated when it exists.
Result<void> write_file(const std::string& path, std::string_view bytes);
// Replaces an existing target.
Result<void> rename_file(const std::string& from, const std::string& to);
Result<void> create_folders(const std::string& path);
Result<void> remove_file(const std::string& path);
Result<void> remove_tree(const std::string& path);
// True when the path's metadata can be read (it exists).
bool exists(const std::string& path);
bool set_modified(const std::string& path, FileTime t);

struct Entry {
  std::string name;
  std::uint64_t size = 0;
  FileTime modified;
};
// Plain entries of a folder (no sub-folders, no symbolic links), in the listing's order.
// False when the folder cannot be opened.
bool list_folder(const std::string& path, const std::function<void(Entry&&)>& each);

// Removes each file; true where the removal succeeded. Large batches run on several threads.
std::vector<bool> remove_files(const std::vector<std::string>& paths);

// The folder part of a path; empty when it has none.
std::string parent_of(const std::string& path);

}  // namespace tarvel::files
