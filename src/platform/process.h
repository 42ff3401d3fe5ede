#pragma once
// Child processes, never waited for by their starter.
#include <string>
#include <utility>
#include <vector>

#include "support/result.h"

namespace tarvel::platform {

struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;  // without the program itself
  std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
  std::string work_folder;        // empty: inherited
  bool detached = false;          // a new session, no controlling terminal
  // Windows only, when not empty: the whole command line, handed over as it stands in place of
  // program and args quoted the usual way (cmd reads quotes by rules of its own).
  std::string windows_command_line;
};

// Fails unless each name is non-empty without '=' or NUL and each value without NUL.
Result<void> check_process_environment(const std::vector<std::pair<std::string, std::string>>& env);

// Starts the process; the error is check_process_environment's or the OS error text. The
// child is reaped in the background (a job on the blocking pool waits for it).
Result<void> spawn_process(const ProcessSpec& spec);

}  // namespace tarvel::platform
