// The POSIX half of platform/arguments.h: argv is the command line.
#include "platform/os/arguments.h"

namespace tarvel::platform {

std::vector<std::string> program_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void binary_standard_streams() {}

}  // namespace tarvel::platform
