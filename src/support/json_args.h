#pragma once
// Command arguments decoded from an already parsed value; failure texts carry no position.
#include <string>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace tarvel::json {

// A text: "invalid type: {}, expected a string" otherwise.
Result<std::string> string_from_value(const Value& v);
// A list of texts: "... expected a sequence" for a non-list, "... expected a string" for an element.
Result<std::vector<std::string>> strings_from_value(const Value& v);

}  // namespace tarvel::json
