/*
 * Thin wrappers that pass the feed's bytes to the generic record reader and writer, which the
 * kDownloads and kListed field tables drive.
 */
#include "update/downloads.h"

#include "support/json_record.h"

namespace tarvel::update {

Result<Downloads> parse_downloads(std::string_view bytes) { return json::read_document<kDownloads>(bytes); }

Result<Listed> parse_listed(std::string_view bytes) { return json::read_document<kListed>(bytes); }

std::string downloads_to_json(const Downloads& d) {
  std::string out;
  kDownloads.write(out, d);
  return out;
}

}  // namespace tarvel::update
