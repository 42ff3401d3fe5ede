#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "support/json_record.h"
#include "support/result.h"

namespace tarvel::modules {

// The record in each module.json.
struct Installed {
  std::string id;
  std::string name;
  std::string kind;
  std::string version;
  std::string site;
  std::string url;
  std::string start;
  std::string token;
  std::string packVersion;
  // Not part of the file form. Set by read_module when the stored token cannot be unprotected
  // (its key is gone, or the record came from another user): the record still reads, `token`
  // is empty, and only the token's uses fail, with this text. write_module then writes
  // `sealed_token`, the stored text, back unchanged.
  std::optional<std::string> token_error = std::nullopt;
  std::string sealed_token = {};
  bool operator==(const Installed&) const = default;
};

// The file form's members, a row a member (json::field_index<kInstalled>(key) gives a member's number).
inline constexpr auto kInstalled =
    json::record("Installed", json::field("id", &Installed::id, json::Presence::Required),
                 json::field("name", &Installed::name, json::Presence::Required),
                 json::field("kind", &Installed::kind, json::Presence::Required),
                 json::field("version", &Installed::version, json::Presence::Required),
                 json::field("site", &Installed::site, json::Presence::Required),
                 json::field("url", &Installed::url, json::Presence::Required),
                 json::field("start", &Installed::start, json::Presence::Required),
                 json::field("token", &Installed::token, json::Presence::Required),
                 json::field("packVersion", &Installed::packVersion, json::Presence::Defaulted));

// The file form of module.json: pretty, two spaces a level, eleven lines, last byte '}'.
// The token is written as given (the registry protects it before calling this).
std::string installed_to_json(const Installed& r);
// The whole module.json text.
Result<Installed> parse_installed(std::string_view text);

}  // namespace tarvel::modules
