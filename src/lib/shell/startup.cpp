/*
 * Starts the program. A command-line mode that ends the process is tried first. Otherwise the app
 * builder gets its plugins, single-instance callback, setup hook and dispatcher, the context is
 * built on a thread with a large stack, and the runner is handed both. setup_app and
 * on_second_instance each open the module named by --module, or else the main window. Only
 * setup_app falls back to the main window when that module cannot start.
 */
#include "lib/shell/startup.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "lib/context/app_context.h"
#include "lib/shell/main_window.h"
#include "platform/bridge_script.h"
#include "platform/os/folders.h"
#include "platform/os/system.h"

#include "lib/commands/dispatch.h"
#include "lib/modules/games.h"
#include "lib/shell/cli_modes.h"

namespace tarvel::shell {
namespace {

void error_line(const std::string& text) {
  std::fprintf(stderr, "Tarvel: %s\n", text.c_str());
  std::fflush(stderr);
}


}  // namespace

Result<void> setup_app(const platform::AppHandle& app, const std::vector<std::string>& args) {
  // This is set before start_module runs. With no roaming folder, the cell is left untouched.
  if (auto folder = platform::roaming_app_folder()) platform::set_data_folder_cell(*folder);
  if (auto id = module_arg(args)) {
    if (modules::start_module(app, *id)) return ok();
  }
  return open_main_window(app);
}

void on_second_instance(const platform::AppHandle& app, const std::vector<std::string>& args, const std::string&) {
  if (auto id = module_arg(args)) {
    if (auto r = modules::start_module(app, *id); !r) error_line(r.error());
    return;
  }
  if (auto r = open_main_window(app); !r) error_line(r.error());
}

int run(const std::vector<std::string>& args, const AppRunner& runner) {
  // A mode that applies ends the run here, before any builder or context is made.
  if (auto code = run_command_line_mode(args)) return *code;

  platform::AppBuilder builder;
  builder.arguments(args);
  builder.plugin({"opener", {}, platform::opener_page_extension()});
  builder.plugin({"tarvel", [](const platform::AppHandle&) { return ok(); }, ""});
  builder.single_instance([](const platform::AppHandle& app, std::vector<std::string> a, std::string cwd) {
    on_second_instance(app, a, cwd);
  });
  builder.setup([args](const platform::AppHandle& app) { return setup_app(app, args); });
  builder.dispatcher(commands::dispatch_command);
  // This is installed before the runner starts, so every window built later gets the init script
  // and navigation rule.
  install_window_extras();

  // The context is large to build: it gets a thread of its own with an 8 MiB stack.
  Result<context::AppContext> context = fail("not built");
  if (auto r = platform::run_on_new_thread("gen-context", 8 * 1024 * 1024,
                                           [&] { context = context::app_context(context::embedded_assets()); });
      !r) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", r.error().c_str());
    return 101;
  }
  if (!context) {
    std::fprintf(stderr, "building the generated context failed\n");
    return 101;
  }

  auto code = runner(std::move(builder), context::to_app_config(std::move(*context)));
  if (!code) {
    std::fprintf(stderr, "the Tarvel app could not start: %s\n", code.error().c_str());
    return 101;
  }
  return *code;
}

}  // namespace tarvel::shell
