#include "lib/modules/installed.h"

#include "support/json_record.h"

namespace tarvel {

namespace {

using json::FieldShape;
using json::Presence;

constexpr FieldShape kFields[] = {
    {"id", Presence::Required},    {"name", Presence::Required},  {"kind", Presence::Required},
    {"version", Presence::Required}, {"site", Presence::Required}, {"url", Presence::Required},
    {"start", Presence::Required}, {"token", Presence::Required}, {"packVersion", Presence::Defaulted},
};
constexpr json::RecordShape kShape{"Installed", kFields, 9};

// The member by number; const or not, as the record.
template <class R>
auto& member(R& r, int i) {
  switch (i) {
    case 0: return r.id;
    case 1: return r.name;
    case 2: return r.kind;
    case 3: return r.version;
    case 4: return r.site;
    case 5: return r.url;
    case 6: return r.start;
    case 7: return r.token;
    default: return r.packVersion;
  }
}

}  // namespace

std::string installed_to_json(const Installed& r) {
  json::PrettyObject o;
  for (int i = 0; i < 9; ++i) o.member(kFields[i].name, std::string_view(member(r, i)));
  return o.finish();
}

Result<Installed> parse_installed(std::string_view text) {
  return json::read_document<Installed>(text, [](json::Reader& r, Installed& rec) {
    return r.read_record(kShape, [&rec](json::Reader& r, int i) {
      return r.read_string(member(rec, i));
    });
  });
}

std::optional<int> installed_field(std::string_view key) {
  int i = kShape.field_index(key);
  if (i < 0) return std::nullopt;
  return i + 1;
}

}  // namespace tarvel
