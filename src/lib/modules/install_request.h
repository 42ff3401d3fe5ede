#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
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

// The whole --install-json file (already UTF-8).
Result<InstallRequest> parse_install_request(std::string_view text);
// An already parsed command argument; failure texts carry no position.
Result<InstallRequest> install_request_from_value(const json::Value& v);
// Member number 1..10, or none.
std::optional<int> install_request_field(std::string_view key);
// Compact JSON, members in declaration order (pack written as null when absent).
std::string install_request_to_json(const InstallRequest& r);

}  // namespace tarvel::modules
