#pragma once
// The program's start: command-line modes, then the application with its context, the
// setup hook, the second-start callback and the command dispatcher.
#include <functional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/desktop.h"
#include "support/result.h"

namespace tarvel::shell {

// Runs once the event loop is ready: fixes the data folder, then opens the module named by
// --module (falling back to the main window when it cannot be opened) or the main window.
Result<void> setup_app(const platform::AppHandle& app, const std::vector<std::string>& args);

// A later start's arguments, in the running instance: the module it names, else the main
// window. A failure is written as "Tarvel: <error>" and changes nothing.
void on_second_instance(const platform::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// The desktop framework's run (platform::run_app in the program; a stand-in in tests).
using AppRunner = std::function<Result<int>(platform::AppBuilder, platform::AppConfig)>;

// The whole start-up; gives the process's exit code.
int run(const std::vector<std::string>& args, const AppRunner& runner);

}  // namespace tarvel::shell
