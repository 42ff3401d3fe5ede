#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_record.h"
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

// The feed's JSON form, a row a member (json::field_index<kDownloads>(key) gives a member's number).
inline constexpr auto kListed = json::record("Listed", json::field("file", &Listed::file, json::Presence::Required),
                                             json::field("sha256", &Listed::sha256, json::Presence::Defaulted),
                                             json::field("bytes", &Listed::bytes, json::Presence::Defaulted));
inline constexpr auto kDownloads =
    json::record("Downloads", json::field("version", &Downloads::version, json::Presence::Required),
                 json::field<kListed>("files", &Downloads::files, json::Presence::Defaulted));

// The feed body as one whole JSON document (bytes).
Result<Downloads> parse_downloads(std::string_view bytes);
// One element of `files` as a whole document (object or array form).
Result<Listed> parse_listed(std::string_view bytes);
// Compact JSON, declaration order (used by tests and tools).
std::string downloads_to_json(const Downloads& d);

}  // namespace tarvel::update
