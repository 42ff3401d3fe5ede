#include "lib/modules/install_request.h"

#include "support/json_record.h"

namespace tarvel::modules {

namespace {

using json::field;
using json::Presence;

constexpr auto kRequest = json::record("InstallRequest", field("id", &InstallRequest::id, Presence::Required),
                                       field("name", &InstallRequest::name, Presence::Required),
                                       field("kind", &InstallRequest::kind, Presence::Required),
                                       field("version", &InstallRequest::version, Presence::Required),
                                       field("site", &InstallRequest::site, Presence::Required),
                                       field("url", &InstallRequest::url, Presence::Required),
                                       field("start", &InstallRequest::start, Presence::Required),
                                       field("icon", &InstallRequest::icon, Presence::Required),
                                       field("token", &InstallRequest::token, Presence::Required),
                                       field("pack", &InstallRequest::pack, Presence::Optional));

}  // namespace

Result<InstallRequest> parse_install_request(std::string_view text) { return json::read_document<kRequest>(text); }

Result<InstallRequest> install_request_from_value(const json::Value& v) { return kRequest.from_value(v); }

std::optional<int> install_request_field(std::string_view key) {
  int i = kRequest.index(key);
  if (i < 0) return std::nullopt;
  return i + 1;
}

std::string install_request_to_json(const InstallRequest& r) {
  std::string out;
  kRequest.write(out, r);
  return out;
}

}  // namespace tarvel::modules
