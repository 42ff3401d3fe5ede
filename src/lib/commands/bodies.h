#pragma once
// What each command runs once its arguments are decoded. The dispatcher reads the bodies
// through this table so tests can run the whole surface with stand-ins.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cache/meta.h"
#include "cache/note.h"
#include "lib/modules/install_request.h"
#include "platform/app.h"
#include "support/json.h"
#include "support/result.h"

namespace tarvel::commands {

struct CommandBodies {
  // Inline, on the main thread.
  std::function<Result<void>(const platform::AppHandle&, const std::string& id)> open_module;
  std::function<Result<json::Value>(const std::string& id)> uninstall_module;
  std::function<Result<json::Value>()> installed_modules;
  // Blocking jobs.
  std::function<Result<json::Value>(modules::InstallRequest)> install_module;
  std::function<std::string(std::string url)> mw_cache_get;  // CacheAnswer bytes, empty on a miss
  std::function<Result<void>(cache::Meta, std::string body)> mw_cache_put;
  std::function<Result<void>(std::vector<cache::Note>)> mw_cache_note;
  std::function<std::vector<std::string>(std::vector<std::string>)> mw_cache_missing;
  std::function<std::string()> mw_cache_info;  // compact JSON text
  std::function<Result<void>()> mw_cache_clear;
  std::function<Result<std::string>()> app_update_check;  // compact JSON text
  // Success: the installer has started.
  std::function<Result<void>(platform::AppHandle)> app_update_install;
  // The exit thread's body: waits, then ends the application.
  std::function<void(platform::AppHandle)> exit_after_update;
};

// The application's own bodies.
std::shared_ptr<const CommandBodies> real_command_bodies();

// The table in use; a call keeps the table it started with.
std::shared_ptr<const CommandBodies> command_bodies();
// Replaces the table (tests); nullptr puts the real bodies back.
void set_command_bodies(std::shared_ptr<const CommandBodies> bodies);

}  // namespace tarvel::commands
