// The Windows half of platform/arguments.h: the wide command line, and untranslated streams.
#include "platform/os/arguments.h"

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/os/windows/wide.h"

namespace tarvel::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) return std::vector<std::string>(argv, argv + argc);  // out of memory: the narrow form
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(win::to_utf8(wide[i]));
  LocalFree(wide);
  return args;
}

void binary_standard_streams() {
  // A stream the starter did not provide has no descriptor (-2): nothing to set.
  for (std::FILE* stream : {stdout, stderr}) {
    const int fd = _fileno(stream);
    if (fd >= 0) _setmode(fd, _O_BINARY);
  }
}

}  // namespace tarvel::platform
