#include "lib/commands/bodies.h"

#include "cache/get_put.h"
#include "cache/ops.h"
#include "lib/modules/games.h"
#include "lib/modules/install.h"
#include "lib/modules/listing.h"
#include "update/check.h"
#include "update/install.h"

namespace tarvel {

namespace {

template <class T, class ToValue>
auto map_value(Result<T> r, ToValue to_value) -> Result<decltype(to_value(*r))> {
  if (!r) return fail(std::move(r.error()));
  return to_value(*r);
}

}  // namespace

std::shared_ptr<const CommandBodies> real_command_bodies() {
  auto b = std::make_shared<CommandBodies>();
  b->open_module = [](const platform::AppHandle& app, const std::string& id) { return open_module(app, id); };
  b->uninstall_module = [](const std::string& id) { return map_value(uninstall_module(id), outcome_value); };
  b->installed_modules = [] { return map_value(installed_modules(), module_entries_value); };
  b->install_module = [](InstallRequest r) { return map_value(install_module_job(std::move(r)), outcome_value); };
  b->mw_cache_get = [](std::string url) { return mw_cache_get_job(std::move(url)); };
  b->mw_cache_put = [](Meta m, std::string body) { return mw_cache_put_job(std::move(m), std::move(body)); };
  b->mw_cache_note = [](std::vector<Note> n) { return mw_cache_note_job(std::move(n)); };
  b->mw_cache_missing = [](std::vector<std::string> h) { return mw_cache_missing_job(std::move(h)); };
  b->mw_cache_info = [] { return cache_info_to_json(mw_cache_info_job()); };
  b->mw_cache_clear = [] { return mw_cache_clear_job(); };
  b->app_update_check = [] {
    return map_value(app_update_check_job(), [](const UpdateStatus& s) { return s.to_json(); });
  };
  b->app_update_install = [](platform::AppHandle app) -> Result<void> {
    auto started = app_update_install_job(std::move(app));
    if (!started) return fail(std::move(started.error()));
    if (!*started) return fail("the installer did not start");
    return {};
  };
  b->exit_after_update = [](platform::AppHandle app) { exit_after_update(std::move(app)); };
  return b;
}

}  // namespace tarvel
