#pragma once
#include <optional>
#include <string>
#include <string_view>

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

// The file form of module.json: pretty, two spaces a level, eleven lines, last byte '}'.
// The token is written as given (the registry protects it before calling this).
std::string installed_to_json(const Installed& r);
// The whole module.json text.
Result<Installed> parse_installed(std::string_view text);
// Member number 1..9, or none.
std::optional<int> installed_field(std::string_view key);

}  // namespace tarvel::modules
