// The program's entry: hands the command line to start-up.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/shell/startup.h"
#include "platform/os/arguments.h"
#include "platform/desktop.h"

int main(int argc, char** argv) {
  // Lines end with "\n" alone, and arguments are UTF-8 on every system.
  tarvel::platform::binary_standard_streams();
  std::vector<std::string> args = tarvel::platform::program_arguments(argc, argv);
#ifdef TARVEL_HAVE_DESKTOP
  int code = tarvel::shell::run(args, tarvel::platform::run_app);
#else
  int code = tarvel::shell::run(args, [](tarvel::platform::AppBuilder, tarvel::platform::AppConfig) -> tarvel::Result<int> {
    return tarvel::fail("this build has no desktop");
  });
#endif
  // Command bodies may still run on pool threads; the process ends without running static
  // destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
