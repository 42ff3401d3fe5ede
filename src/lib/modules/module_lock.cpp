/*
 * Takes and removes the per-id lock files under <data folder>/modules/.locks. lock_module and
 * try_lock_module both go through take, which checks the data folder and the id, creates the lock
 * folder, and then waits for the lock or tries once.
 */
#include "lib/modules/module_lock.h"

#include "lib/modules/registry.h"
#include "platform/os/files.h"
#include "platform/os/folders.h"
#include "platform/os/utf8_path.h"

namespace tarvel::modules {
namespace {
Result<ModuleLock> take(std::string_view id, bool wait) {
  auto data = platform::data_folder();
  if (!data) return fail(data.error());
  // The id is checked before any folder is made, so an id such as ".." or one holding a separator
  // never becomes a path.
  if (!is_module_id(id)) return fail("not a module id: " + std::string(id));
  const auto folder = *data / "modules" / ".locks";
  if (auto r = platform::create_folders(folder); !r) return fail(r.error());
  const auto path = folder / platform::utf8_path(id);
  return wait ? platform::FileLock::take(path) : platform::FileLock::try_take(path);
}
}  // namespace

Result<ModuleLock> lock_module(std::string_view id) { return take(id, true); }
Result<ModuleLock> try_lock_module(std::string_view id) { return take(id, false); }

void remove_module_lock(std::string_view id) {
  auto data = platform::data_folder();
  // Without a data folder or a valid id there is nothing to remove. The result of remove_if_free
  // is dropped, so a held lock just stays.
  if (!data || !is_module_id(id)) return;
  (void)platform::FileLock::remove_if_free(*data / "modules" / ".locks" / platform::utf8_path(id));
}

}  // namespace tarvel::modules
