#pragma once
// The program's command line and standard streams as the rest of the program expects them.
#include <string>
#include <vector>

namespace tarvel::platform {

// The command line as UTF-8 texts, the program's name first. Windows hands main() its
// arguments in the ANSI code page, so there they are read from the system's wide command
// line (split by CommandLineToArgvW's rules); elsewhere they are argv as it is.
std::vector<std::string> program_arguments(int argc, char** argv);

// Standard output and error carry the bytes written, line feeds included: on Windows the C
// runtime would otherwise put "\r" before every "\n".
void binary_standard_streams();

}  // namespace tarvel::platform
