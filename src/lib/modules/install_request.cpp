#include "lib/modules/install_request.h"

#include "support/json_record.h"

namespace tarvel {

namespace {

using json::FieldShape;
using json::Presence;

constexpr FieldShape kFields[] = {
    {"id", Presence::Required},    {"name", Presence::Required},  {"kind", Presence::Required},
    {"version", Presence::Required}, {"site", Presence::Required}, {"url", Presence::Required},
    {"start", Presence::Required}, {"icon", Presence::Required},  {"token", Presence::Required},
    {"pack", Presence::Optional},
};
constexpr json::RecordShape kShape{"InstallRequest", kFields, 10};

// The text member by number (1..9 as 0..8), or none for pack.
template <class R>
auto text_member(R& r, int i) -> decltype(&r.id) {
  switch (i) {
    case 0: return &r.id;
    case 1: return &r.name;
    case 2: return &r.kind;
    case 3: return &r.version;
    case 4: return &r.site;
    case 5: return &r.url;
    case 6: return &r.start;
    case 7: return &r.icon;
    case 8: return &r.token;
    default: return nullptr;
  }
}

}  // namespace

Result<InstallRequest> parse_install_request(std::string_view text) {
  return json::read_document<InstallRequest>(text, [](json::Reader& r, InstallRequest& req) {
    return r.read_record(kShape, [&req](json::Reader& r, int i) {
      if (auto* s = text_member(req, i)) return r.read_string(*s);
      return r.read_optional_string(req.pack);
    });
  });
}

Result<InstallRequest> install_request_from_value(const json::Value& v) {
  InstallRequest req;
  auto done = json::record_from_value(v, kShape, [&req](const json::Value& m, int i) -> Result<void> {
    if (auto* s = text_member(req, i)) {
      auto t = json::text_from_value(m);
      if (!t) return fail(t.error());
      *s = std::move(*t);
      return ok();
    }
    auto p = json::optional_text_from_value(m);
    if (!p) return fail(p.error());
    req.pack = std::move(*p);
    return ok();
  });
  if (!done) return fail(done.error());
  return req;
}

std::optional<int> install_request_field(std::string_view key) {
  int i = kShape.field_index(key);
  if (i < 0) return std::nullopt;
  return i + 1;
}

std::string install_request_to_json(const InstallRequest& r) {
  std::string out = "{";
  for (int i = 0; i < 9; ++i) {
    if (i) out.push_back(',');
    json::write_string(out, kFields[i].name);
    out.push_back(':');
    json::write_string(out, *text_member(r, i));
  }
  out += ",\"pack\":";
  if (r.pack)
    json::write_string(out, *r.pack);
  else
    out += "null";
  out.push_back('}');
  return out;
}

}  // namespace tarvel
