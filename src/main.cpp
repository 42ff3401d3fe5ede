// The program's entry: hands the command line to start-up.
#include <string>
#include <vector>

#include "lib/shell/startup.h"
#include "platform/desktop.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
#ifdef TARVEL_HAVE_DESKTOP
  return tarvel::run(args, tarvel::platform::run_app);
#else
  return tarvel::run(args, [](tarvel::platform::AppBuilder, tarvel::platform::AppConfig) -> tarvel::Result<int> {
    return tarvel::fail("this build has no desktop");
  });
#endif
}
