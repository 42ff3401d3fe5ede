/*
 * Converts cache Meta records to and from JSON through the kMeta record description, and decodes
 * percent-escapes in text. Both parse functions hand their input to json::read_document with
 * kMeta.
 */
#include "cache/meta.h"

#include "support/json_record.h"
#include "support/utf8.h"

namespace tarvel::cache {

namespace {

// Fails the build if the MetaField values stop matching the positions of the named fields in
// kMeta.
static_assert(kMeta.index("url") == static_cast<int>(MetaField::Url) &&
              kMeta.index("sha") == static_cast<int>(MetaField::Sha) &&
              kMeta.index("type") == static_cast<int>(MetaField::Type) &&
              kMeta.index("etag") == static_cast<int>(MetaField::Etag) &&
              kMeta.index("immutable") == static_cast<int>(MetaField::Immutable) &&
              kMeta.index("feed") == static_cast<int>(MetaField::Feed));

// Accepts hex digits of either case; -1 tells percent_decode that the sequence is not an escape.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string meta_to_json(const Meta& m) {
  std::string out;
  out.reserve(80 + m.url.size() + m.sha.size() + m.type.size() + m.etag.size());
  kMeta.write(out, m);
  return out;
}

Result<Meta> parse_meta(std::string_view text) { return json::read_document<kMeta>(text); }

Result<Meta> parse_meta_bytes(std::string_view bytes) { return json::read_document<kMeta>(bytes); }

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t p = 0; p < text.size();) {
    // A '%' followed by fewer than two characters or by non-hex digits is copied as is, so "%4"
    // and "%zz" pass through unchanged.
    if (text[p] == '%' && p + 2 < text.size()) {
      int h = hex_digit(static_cast<unsigned char>(text[p + 1]));
      int l = hex_digit(static_cast<unsigned char>(text[p + 2]));
      if (h >= 0 && l >= 0) {
        // For example, "%2F" gives 2*16+15 = 47.
        bytes.push_back(static_cast<char>(h * 16 + l));
        p += 3;
        continue;
      }
    }
    bytes.push_back(text[p]);
    ++p;
  }
  // Decoded bytes need not be valid UTF-8, so they pass through the lossy conversion.
  return support::utf8_lossy(bytes);
}

}  // namespace tarvel::cache
