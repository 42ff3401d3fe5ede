/*
 * Turns a parsed Value into text, or optional text where null means none; other kinds fail with
 * the invalid-type wording the byte reader also uses.
 */
#include "support/json_record.h"

namespace tarvel::json {

Result<std::string> text_from_value(const Value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return fail(invalid_type(Unexpected::of(v), "a string"));
}

Result<std::optional<std::string>> optional_text_from_value(const Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(std::in_place, v.as_string());
  return fail(invalid_type(Unexpected::of(v), "a string"));
}

}  // namespace tarvel::json
