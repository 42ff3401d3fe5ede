#pragma once
// One entry of the library notes: cache key, SHA-256 text, content type.
#include <string>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace tarvel::cache {

struct Note {
  std::string key;
  std::string hash;
  std::string type;
  bool operator==(const Note&) const = default;
};

// A parsed command argument read as a list of three-text arrays; failure texts carry no position.
Result<std::vector<Note>> notes_from_value(const json::Value& v);

}  // namespace tarvel::cache
