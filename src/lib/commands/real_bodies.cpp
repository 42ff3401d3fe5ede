#include "lib/commands/bodies.h"

namespace tarvel {

std::shared_ptr<const CommandBodies> real_command_bodies() {
  auto missing = [] { return std::string("not available in this build"); };
  auto b = std::make_shared<CommandBodies>();
  b->open_module = [=](const platform::AppHandle&, const std::string&) -> Result<void> { return fail(missing()); };
  b->uninstall_module = [=](const std::string&) -> Result<json::Value> { return fail(missing()); };
  b->installed_modules = [=]() -> Result<json::Value> { return fail(missing()); };
  b->install_module = [=](InstallRequest) -> Result<json::Value> { return fail(missing()); };
  b->mw_cache_get = [](std::string) { return std::string(); };
  b->mw_cache_put = [=](Meta, std::string) -> Result<void> { return fail(missing()); };
  b->mw_cache_note = [=](std::vector<Note>) -> Result<void> { return fail(missing()); };
  b->mw_cache_missing = [](std::vector<std::string>) { return std::vector<std::string>(); };
  b->mw_cache_info = [] { return std::string("null"); };
  b->mw_cache_clear = [=]() -> Result<void> { return fail(missing()); };
  b->app_update_check = [=]() -> Result<std::string> { return fail(missing()); };
  b->app_update_install = [=](platform::AppHandle) -> Result<void> { return fail(missing()); };
  b->exit_after_update = [](platform::AppHandle) {};
  return b;
}

}  // namespace tarvel
