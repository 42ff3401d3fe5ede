#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tarvel::update {

struct Listed {
  std::string file;
  std::string sha256;
  std::uint64_t bytes = 0;
  bool operator==(const Listed&) const = default;
};

struct Downloads {
  std::string version;
  std::vector<Listed> files;
  bool operator==(const Downloads&) const = default;
};

// The feed body as one whole JSON document (bytes).
Result<Downloads> parse_downloads(std::string_view bytes);
// One element of `files` as a whole document (object or array form).
Result<Listed> parse_listed(std::string_view bytes);
std::optional<int> downloads_field(std::string_view key);
std::optional<int> listed_field(std::string_view key);
// Compact JSON, declaration order (used by tests and tools).
std::string downloads_to_json(const Downloads& d);

}  // namespace tarvel::update
