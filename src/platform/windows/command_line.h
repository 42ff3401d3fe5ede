#pragma once
// Command lines as Windows programs read them back.
#include <string>

namespace tarvel::platform {

// Appends one argument as CommandLineToArgvW and the C runtime read it back: quoted when it
// holds a space, tab or quote (or is empty), backslashes doubled only before a quote.
void append_quoted(std::wstring& line, const std::wstring& arg);

}  // namespace tarvel::platform
