#include "lib/commands/bodies.h"

#include "cache/get_put.h"
#include "cache/ops.h"

namespace tarvel {

std::shared_ptr<const CommandBodies> real_command_bodies() {
  auto missing = [] { return std::string("not available in this build"); };
  auto b = std::make_shared<CommandBodies>();
  b->open_module = [=](const platform::AppHandle&, const std::string&) -> Result<void> { return fail(missing()); };
  b->uninstall_module = [=](const std::string&) -> Result<json::Value> { return fail(missing()); };
  b->installed_modules = [=]() -> Result<json::Value> { return fail(missing()); };
  b->install_module = [=](InstallRequest) -> Result<json::Value> { return fail(missing()); };
  b->mw_cache_get = [](std::string url) { return mw_cache_get_job(std::move(url)); };
  b->mw_cache_put = [](Meta m, std::string body) { return mw_cache_put_job(std::move(m), std::move(body)); };
  b->mw_cache_note = [](std::vector<Note> n) { return mw_cache_note_job(std::move(n)); };
  b->mw_cache_missing = [](std::vector<std::string> h) { return mw_cache_missing_job(std::move(h)); };
  b->mw_cache_info = [] { return cache_info_to_json(mw_cache_info_job()); };
  b->mw_cache_clear = [] { return mw_cache_clear_job(); };
  b->app_update_check = [=]() -> Result<std::string> { return fail(missing()); };
  b->app_update_install = [=](platform::AppHandle) -> Result<void> { return fail(missing()); };
  b->exit_after_update = [](platform::AppHandle) {};
  return b;
}

}  // namespace tarvel
