// Typed records read from outside bytes (cache meta files, install requests, module.json, the
// update feed) against the free-form reader.
//
// The typed reader skips members it does not know with a well-formedness check only (any
// depth, numbers not converted), and refuses shapes the free-form reader takes (wrong member
// types, a known member twice, missing members). So "agree" means:
//   - typed accepts => the document read with the record's shape, its known members as
//     free-form values and its unknown members skipped, is accepted too; and when the whole
//     document also reads free-form, the record from that value equals the record from text;
//   - the record written back reads back to the same record;
//   - free-form accepts but the record refuses the value => the typed reader refuses the text.
#include <array>

#include "cache/meta.h"
#include "fuzz_check.h"
#include "lib/modules/install_request.h"
#include "lib/modules/installed.h"
#include "support/json.h"
#include "support/json_record.h"
#include "update/downloads.h"

using namespace tarvel;

namespace {

// Every member as Defaulted: the lax shape accepts whatever the record's own shape accepts.
template <std::size_t N>
struct LaxShape {
  std::array<json::FieldShape, N> fields;
  json::RecordShape shape;
  LaxShape(std::string_view name, const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) fields[i] = {names[i], json::Presence::Defaulted};
    shape = {name, fields.data(), static_cast<int>(N)};
  }
};

// A record with its members as free-form values, unknown members skipped; the member
// `list_member` (if any) is a list of `element` records read the same way.
bool read_known_members(json::Reader& r, const json::RecordShape& shape, int list_member = -1,
                        const json::RecordShape* element = nullptr) {
  return r.read_record(shape, [&](json::Reader& r, int i) {
    if (i == list_member) return r.read_list([&](json::Reader& r) { return read_known_members(r, *element); });
    json::Value v;
    return r.read_value(v);
  });
}

bool known_members_read(std::string_view in, const json::RecordShape& shape, int list_member = -1,
                        const json::RecordShape* element = nullptr) {
  json::Reader r(in);
  return read_known_members(r, shape, list_member, element) && r.finish();
}

const std::array<std::string_view, 6> kMetaNames{"url", "sha", "type", "etag", "immutable", "feed"};
const std::array<std::string_view, 10> kRequestNames{"id",    "name", "kind",  "version", "site",
                                                     "url",   "start", "icon", "token",   "pack"};
const std::array<std::string_view, 9> kInstalledNames{"id",  "name",  "kind",  "version",    "site",
                                                       "url", "start", "token", "packVersion"};
const std::array<std::string_view, 2> kDownloadsNames{"version", "files"};
const std::array<std::string_view, 3> kListedNames{"file", "sha256", "bytes"};

template <class Rec, class Parse, class Write>
void check_record(std::string_view in, const json::RecordShape& lax, Parse parse, Write write,
                  const json::RecordShape* element = nullptr) {
  Result<Rec> typed = parse(in);
  if (!typed) {
    FUZZ_CHECK(typed.error().find('\n') == std::string::npos, typed.error());
    return;
  }
  FUZZ_CHECK(known_members_read(in, lax, element ? 1 : -1, element), std::string(lax.name));
  const std::string out = write(*typed);
  auto back = parse(out);
  FUZZ_CHECK(back.has_value(), out, back ? "" : back.error());
  FUZZ_CHECK(*back == *typed, out);
  FUZZ_CHECK(json::parse_text(out).has_value(), out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const LaxShape<6> meta("Meta", kMetaNames);
  static const LaxShape<10> request("InstallRequest", kRequestNames);
  static const LaxShape<9> installed("Installed", kInstalledNames);
  static const LaxShape<2> downloads("Downloads", kDownloadsNames);
  static const LaxShape<3> listed("Listed", kListedNames);
  static const bool names_match = [] {
    for (std::size_t i = 0; i < kMetaNames.size(); ++i)
      FUZZ_CHECK(json::field_index<cache::kMeta>(kMetaNames[i]) == static_cast<int>(i));
    for (std::size_t i = 0; i < kRequestNames.size(); ++i)
      FUZZ_CHECK(json::field_index<modules::kInstallRequest>(kRequestNames[i]) == static_cast<int>(i));
    for (std::size_t i = 0; i < kInstalledNames.size(); ++i)
      FUZZ_CHECK(json::field_index<modules::kInstalled>(kInstalledNames[i]) == static_cast<int>(i));
    for (std::size_t i = 0; i < kDownloadsNames.size(); ++i)
      FUZZ_CHECK(json::field_index<update::kDownloads>(kDownloadsNames[i]) == static_cast<int>(i));
    for (std::size_t i = 0; i < kListedNames.size(); ++i)
      FUZZ_CHECK(json::field_index<update::kListed>(kListedNames[i]) == static_cast<int>(i));
    return true;
  }();
  (void)names_match;

  const std::string_view in = fuzz::as_text(data, size);
  const auto free = json::parse_bytes(in);

  check_record<cache::Meta>(in, meta.shape, cache::parse_meta_bytes, cache::meta_to_json);
  {
    auto a = cache::parse_meta(in);
    auto b = cache::parse_meta_bytes(in);
    FUZZ_CHECK(a.has_value() == b.has_value() && (!a || *a == *b));
  }
  check_record<modules::InstallRequest>(in, request.shape, modules::parse_install_request,
                                        modules::install_request_to_json);
  check_record<modules::Installed>(in, installed.shape, modules::parse_installed,
                                   modules::installed_to_json);
  check_record<update::Downloads>(in, downloads.shape, update::parse_downloads, update::downloads_to_json,
                                  &listed.shape);
  check_record<update::Listed>(in, listed.shape, update::parse_listed, [](const update::Listed& l) {
    // The element as the feed's writer writes it: {"version":"v","files":[<element>]}
    const std::string feed = update::downloads_to_json(update::Downloads{"v", {l}});
    const std::size_t start = feed.find('[') + 1;
    return feed.substr(start, feed.size() - 2 - start);
  });

  // The same record from text and from the parsed value (the install request is also a
  // command argument).
  if (free) {
    auto typed = modules::parse_install_request(in);
    auto from_value = modules::install_request_from_value(*free);
    if (!from_value) FUZZ_CHECK(!typed.has_value(), from_value.error());
    if (typed) FUZZ_CHECK(from_value.has_value() && *from_value == *typed);
  }
  return 0;
}
