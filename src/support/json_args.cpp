/*
 * Turns already parsed values into command arguments. A list fails at its first element that is
 * not a string.
 */
#include "support/json_args.h"

#include "support/json_record.h"

namespace tarvel::json {

Result<std::string> string_from_value(const Value& v) { return text_from_value(v); }

Result<std::vector<std::string>> strings_from_value(const Value& v) {
  // A non-list fails before anything is copied.
  if (!v.is_array()) return fail(invalid_type(Unexpected::of(v), "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.as_array().size());
  for (const Value& e : v.as_array()) {
    if (!e.is_string()) return fail(invalid_type(Unexpected::of(e), "a string"));
    out.emplace_back(e.as_string());
  }
  return out;
}

}  // namespace tarvel::json
