#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/json_record.h"
#include "support/result.h"

namespace tarvel::modules {

struct InstallRequest {
  std::string id;
  std::string name;
  std::string kind;
  std::string version;
  std::string site;
  std::string url;
  std::string start;
  std::string icon;
  std::string token;
  std::optional<std::string> pack;
  bool operator==(const InstallRequest&) const = default;
};

// The request's JSON form, a row a member (json::field_index<kInstallRequest>(key) gives a member's number).
inline constexpr auto kInstallRequest =
    json::record("InstallRequest", json::field("id", &InstallRequest::id, json::Presence::Required),
                 json::field("name", &InstallRequest::name, json::Presence::Required),
                 json::field("kind", &InstallRequest::kind, json::Presence::Required),
                 json::field("version", &InstallRequest::version, json::Presence::Required),
                 json::field("site", &InstallRequest::site, json::Presence::Required),
                 json::field("url", &InstallRequest::url, json::Presence::Required),
                 json::field("start", &InstallRequest::start, json::Presence::Required),
                 json::field("icon", &InstallRequest::icon, json::Presence::Required),
                 json::field("token", &InstallRequest::token, json::Presence::Required),
                 json::field("pack", &InstallRequest::pack, json::Presence::Optional));

// The whole --install-json file (already UTF-8).
Result<InstallRequest> parse_install_request(std::string_view text);
// An already parsed command argument; failure texts carry no position.
Result<InstallRequest> install_request_from_value(const json::Value& v);
// Compact JSON, members in declaration order (pack written as null when absent).
std::string install_request_to_json(const InstallRequest& r);

}  // namespace tarvel::modules
