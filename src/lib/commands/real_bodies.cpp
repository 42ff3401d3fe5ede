/*
 * Builds the table of command bodies the dispatcher runs, each a lambda that forwards to a module,
 * cache or update job. Bodies whose job returns a typed value pass it through map_value, which
 * converts a success into the answer's value and passes an error on unchanged. The table is filled
 * as a mutable object and handed out as a pointer to const, so holders cannot swap a body
 * afterwards.
 */
#include "lib/commands/bodies.h"

#include "cache/get_put.h"
#include "cache/ops.h"
#include "lib/modules/games.h"
#include "lib/modules/install.h"
#include "lib/modules/listing.h"
#include "update/check.h"
#include "update/install.h"

namespace tarvel::commands {

namespace {

// Applies to_value to the held value of a successful result. A failure's error is moved into a new
// failure whose value type is whatever to_value returns, so both paths share one return type.
template <class T, class ToValue>
auto map_value(Result<T> r, ToValue to_value) -> Result<decltype(to_value(*r))> {
  if (!r) return fail(std::move(r.error()));
  return to_value(*r);
}

}  // namespace

std::shared_ptr<const CommandBodies> real_command_bodies() {
  auto b = std::make_shared<CommandBodies>();
  b->open_module = [](const platform::AppHandle& app, const std::string& id) { return modules::open_module(app, id); };
  // Inline on the main thread: an installation of the module (up to a pack's 600 s) is not waited for.
  b->uninstall_module = [](const std::string& id) {
    // Uninstall and install both convert their outcome with modules::outcome_value, so the two
    // commands answer in the same shape.
    return map_value(modules::uninstall_module(id, modules::LockWait::BusyFails), modules::outcome_value);
  };
  b->installed_modules = [] { return map_value(modules::installed_modules(), modules::module_entries_value); };
  b->install_module = [](modules::InstallRequest r) { return map_value(modules::install_module_job(std::move(r)), modules::outcome_value); };
  b->mw_cache_get = [](std::string url) { return cache::mw_cache_get_job(std::move(url)); };
  b->mw_cache_put = [](cache::Meta m, std::string body) { return cache::mw_cache_put_job(std::move(m), std::move(body)); };
  b->mw_cache_note = [](std::vector<cache::Note> n) { return cache::mw_cache_note_job(std::move(n)); };
  b->mw_cache_missing = [](std::vector<std::string> h) { return cache::mw_cache_missing_job(std::move(h)); };
  b->mw_cache_info = [] { return cache::cache_info_to_json(cache::mw_cache_info_job()); };
  b->mw_cache_clear = [] { return cache::mw_cache_clear_job(); };
  b->app_update_check = [] {
    return map_value(update::app_update_check_job(), [](const update::UpdateStatus& s) { return s.to_json(); });
  };
  // There are two ways to fail here: the job's own error is passed on, and a job that succeeds but
  // yields false also becomes an error. Only a started installer gives an empty success.
  b->app_update_install = [](platform::AppHandle app) -> Result<void> {
    auto started = update::app_update_install_job(std::move(app));
    if (!started) return fail(std::move(started.error()));
    if (!*started) return fail("the installer did not start");
    return {};
  };
  b->exit_after_update = [](platform::AppHandle app) { update::exit_after_update(std::move(app)); };
  return b;
}

}  // namespace tarvel::commands
