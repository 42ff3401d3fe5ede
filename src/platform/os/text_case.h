#pragma once
// Unicode lower case from the system's own tables.

namespace tarvel::platform {

// The simple lower-case mapping of one code point; the code point itself when it has none.
char32_t lowercase_code_point(char32_t cp);

}  // namespace tarvel::platform
