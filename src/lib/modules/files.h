#pragma once
// Whole-file reads and writes with the system's error texts.
#include <string>
#include <string_view>

#include "support/result.h"

namespace tarvel::modules_files {

Result<std::string> read_file(const std::string& path);
// Created or truncated, then written whole.
Result<void> write_file(const std::string& path, std::string_view bytes);
// Written under a temporary name beside the target, flushed to disk, then renamed over it,
// so a reader sees the old file or the new one and never a part.
Result<void> replace_file(const std::string& path, std::string_view bytes);
Result<void> create_folders(const std::string& path);
// Whether the path's metadata can be read (a folder counts).
bool exists(const std::string& path);

}  // namespace tarvel::modules_files
