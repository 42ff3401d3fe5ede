#include "lib/modules/installed.h"

#include "support/json_record.h"

namespace tarvel::modules {

namespace {

using json::field;
using json::Presence;

constexpr auto kInstalled = json::record("Installed", field("id", &Installed::id, Presence::Required),
                                         field("name", &Installed::name, Presence::Required),
                                         field("kind", &Installed::kind, Presence::Required),
                                         field("version", &Installed::version, Presence::Required),
                                         field("site", &Installed::site, Presence::Required),
                                         field("url", &Installed::url, Presence::Required),
                                         field("start", &Installed::start, Presence::Required),
                                         field("token", &Installed::token, Presence::Required),
                                         field("packVersion", &Installed::packVersion, Presence::Defaulted));

}  // namespace

std::string installed_to_json(const Installed& r) { return kInstalled.write_pretty(r); }

Result<Installed> parse_installed(std::string_view text) { return json::read_document<kInstalled>(text); }

std::optional<int> installed_field(std::string_view key) {
  int i = kInstalled.index(key);
  if (i < 0) return std::nullopt;
  return i + 1;
}

}  // namespace tarvel::modules
