#pragma once
// The three command-line modes that work without any window and end the process:
// --install-json <file>, --uninstall <id>, --module <id of a game>.
#include <optional>
#include <string>
#include <vector>

namespace tarvel::shell {

// The item after the first "--module", or none (also when it is the last item).
std::optional<std::string> module_arg(const std::vector<std::string>& args);

// None: no mode applies, start-up goes on. Otherwise the exit code, after the reply line
// (standard output) or "Tarvel: <error>" (standard error) has been written.
std::optional<int> run_command_line_mode(int argc, char** argv);
std::optional<int> run_command_line_mode(const std::vector<std::string>& args);

}  // namespace tarvel::shell
