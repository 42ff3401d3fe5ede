#include "cache/meta.h"

#include "support/json_record.h"
#include "support/utf8.h"

namespace tarvel {

namespace {

using json::FieldShape;
using json::Presence;

constexpr FieldShape kMetaFields[] = {
    {"url", Presence::Required},      {"sha", Presence::Defaulted},       {"type", Presence::Defaulted},
    {"etag", Presence::Defaulted},    {"immutable", Presence::Defaulted}, {"feed", Presence::Defaulted},
};
constexpr json::RecordShape kMetaShape{"Meta", kMetaFields, 6};

bool read_meta_record(json::Reader& r, Meta& m) {
  return r.read_record(kMetaShape, [&m](json::Reader& r, int i) {
    switch (i) {
      case 0: return r.read_string(m.url);
      case 1: return r.read_string(m.sha);
      case 2: return r.read_string(m.type);
      case 3: return r.read_string(m.etag);
      case 4: return r.read_bool(m.immutable);
      default: return r.read_bool(m.feed);
    }
  });
}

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
  out += "{\"url\":";
  json::write_string(out, m.url);
  out += ",\"sha\":";
  json::write_string(out, m.sha);
  out += ",\"type\":";
  json::write_string(out, m.type);
  out += ",\"etag\":";
  json::write_string(out, m.etag);
  out += ",\"immutable\":";
  out += m.immutable ? "true" : "false";
  out += ",\"feed\":";
  out += m.feed ? "true" : "false";
  out += '}';
  return out;
}

Result<Meta> parse_meta(std::string_view text) { return json::read_document<Meta>(text, read_meta_record); }

Result<Meta> parse_meta_bytes(std::string_view bytes) { return json::read_document<Meta>(bytes, read_meta_record); }

std::optional<MetaField> meta_field(std::string_view key) {
  int i = kMetaShape.field_index(key);
  if (i < 0) return std::nullopt;
  return static_cast<MetaField>(i);
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t p = 0; p < text.size();) {
    if (text[p] == '%' && p + 2 < text.size()) {
      int h = hex_digit(static_cast<unsigned char>(text[p + 1]));
      int l = hex_digit(static_cast<unsigned char>(text[p + 2]));
      if (h >= 0 && l >= 0) {
        bytes.push_back(static_cast<char>(h * 16 + l));
        p += 3;
        continue;
      }
    }
    bytes.push_back(text[p]);
    ++p;
  }
  return utf8_lossy(bytes);
}

}  // namespace tarvel
