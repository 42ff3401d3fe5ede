#include "lib/shell/cli_modes.h"

// Start-up is assembled in src/lib/shell; this only hands over the command line.
int main(int argc, char** argv) {
  if (auto code = tarvel::run_command_line_mode(argc, argv)) return *code;
  return 0;
}
