#include "update/downloads.h"

#include "support/json_record.h"

namespace tarvel {

namespace {

using json::FieldShape;
using json::Presence;

constexpr FieldShape kDownloadsFields[] = {{"version", Presence::Required}, {"files", Presence::Defaulted}};
constexpr json::RecordShape kDownloadsShape{"Downloads", kDownloadsFields, 2};
constexpr FieldShape kListedFields[] = {
    {"file", Presence::Required}, {"sha256", Presence::Defaulted}, {"bytes", Presence::Defaulted}};
constexpr json::RecordShape kListedShape{"Listed", kListedFields, 3};

bool read_listed(json::Reader& r, Listed& l) {
  return r.read_record(kListedShape, [&l](json::Reader& r, int i) {
    switch (i) {
      case 0: return r.read_string(l.file);
      case 1: return r.read_string(l.sha256);
      default: return r.read_u64(l.bytes);
    }
  });
}

bool read_downloads(json::Reader& r, Downloads& d) {
  return r.read_record(kDownloadsShape, [&d](json::Reader& r, int i) {
    if (i == 0) return r.read_string(d.version);
    d.files.clear();
    return r.read_list([&d](json::Reader& r) {
      d.files.emplace_back();
      return read_listed(r, d.files.back());
    });
  });
}

}  // namespace

Result<Downloads> parse_downloads(std::string_view bytes) {
  return json::read_document<Downloads>(bytes, read_downloads);
}

Result<Listed> parse_listed(std::string_view bytes) { return json::read_document<Listed>(bytes, read_listed); }

std::optional<int> downloads_field(std::string_view key) {
  int i = kDownloadsShape.field_index(key);
  if (i < 0) return std::nullopt;
  return i + 1;
}

std::optional<int> listed_field(std::string_view key) {
  int i = kListedShape.field_index(key);
  if (i < 0) return std::nullopt;
  return i + 1;
}

std::string downloads_to_json(const Downloads& d) {
  std::string out = "{\"version\":";
  json::write_string(out, d.version);
  out += ",\"files\":[";
  for (std::size_t i = 0; i < d.files.size(); ++i) {
    const Listed& l = d.files[i];
    if (i) out.push_back(',');
    out += "{\"file\":";
    json::write_string(out, l.file);
    out += ",\"sha256\":";
    json::write_string(out, l.sha256);
    out += ",\"bytes\":";
    out += std::to_string(l.bytes);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

}  // namespace tarvel
