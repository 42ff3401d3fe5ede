// The free-form JSON reader and writer, and the command-argument decoders on its values.
#include <cmath>

#include "fuzz_check.h"
#include "support/json.h"
#include "support/json_args.h"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view in = fuzz::as_text(data, size);
  auto text = json::parse_text(in);
  auto bytes = json::parse_bytes(in);
  FUZZ_CHECK(text.has_value() == bytes.has_value());
  if (!text) {
    FUZZ_CHECK(!text.error().empty() && text.error().find('\n') == std::string::npos, text.error());
    FUZZ_CHECK(text.error().find(" at line ") != std::string::npos, text.error());
    return 0;
  }
  FUZZ_CHECK(*text == *bytes);

  // A value that parses writes back in compact form, which reads back to the same value and
  // writes the same text again.
  const std::string compact = json::to_compact(*text);
  auto again = json::parse_text(compact);
  FUZZ_CHECK(again.has_value(), compact, again ? "" : again.error());
  FUZZ_CHECK(*again == *text, compact);
  FUZZ_CHECK(json::to_compact(*again) == compact, compact);
  // The pretty form is the same value too.
  auto pretty = json::parse_text(json::to_pretty(*text));
  FUZZ_CHECK(pretty.has_value() && *pretty == *text, compact);

  // Command arguments: a text is accepted exactly when the value is a string; a list of texts
  // exactly when it is a list of strings, element for element.
  auto s = json::string_from_value(*text);
  FUZZ_CHECK(s.has_value() == text->is_string(), compact);
  if (s) FUZZ_CHECK(*s == text->as_string());
  auto list = json::strings_from_value(*text);
  bool all_strings = text->is_array();
  if (all_strings)
    for (const auto& e : text->as_array()) all_strings = all_strings && e.is_string();
  FUZZ_CHECK(list.has_value() == all_strings, compact);
  if (list) {
    FUZZ_CHECK(list->size() == text->as_array().size());
    for (std::size_t i = 0; i < list->size(); ++i) FUZZ_CHECK((*list)[i] == text->as_array()[i].as_string());
  }
  if (!s) FUZZ_CHECK(s.error().rfind("invalid type: ", 0) == 0, s.error());
  return 0;
}
