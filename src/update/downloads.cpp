#include "update/downloads.h"

#include "support/json_record.h"

namespace tarvel::update {

namespace {

using json::field;
using json::Presence;

constexpr auto kListed = json::record("Listed", field("file", &Listed::file, Presence::Required),
                                      field("sha256", &Listed::sha256, Presence::Defaulted),
                                      field("bytes", &Listed::bytes, Presence::Defaulted));
constexpr auto kDownloads = json::record("Downloads", field("version", &Downloads::version, Presence::Required),
                                         field<kListed>("files", &Downloads::files, Presence::Defaulted));

}  // namespace

Result<Downloads> parse_downloads(std::string_view bytes) { return json::read_document<kDownloads>(bytes); }

Result<Listed> parse_listed(std::string_view bytes) { return json::read_document<kListed>(bytes); }

std::optional<int> downloads_field(std::string_view key) {
  int i = kDownloads.index(key);
  if (i < 0) return std::nullopt;
  return i + 1;
}

std::optional<int> listed_field(std::string_view key) {
  int i = kListed.index(key);
  if (i < 0) return std::nullopt;
  return i + 1;
}

std::string downloads_to_json(const Downloads& d) {
  std::string out;
  kDownloads.write(out, d);
  return out;
}

}  // namespace tarvel::update
