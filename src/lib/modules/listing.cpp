#include "lib/modules/listing.h"
#include "support/ascii.h"
#include "support/utf8.h"

#include <filesystem>

#include "lib/modules/module_lock.h"
#include "lib/modules/registry.h"
#include "lib/modules/shortcut.h"
#include "platform/os/files.h"
#include "platform/os/folders.h"
#include "platform/os/utf8_path.h"

namespace tarvel::modules {

Result<std::vector<ModuleEntry>> installed_modules() {
  auto data = platform::data_folder();
  if (!data) return fail(data.error());
  std::vector<ModuleEntry> entries;
  auto names = platform::folder_names(*data / "modules");
  if (!names) return entries;
  for (const auto& name : *names) {
    if (!support::is_utf8(name)) continue;
    auto record = read_folder_record(name);
    if (!record) continue;
    entries.push_back({record->id, record->kind, record->name, record->version});
  }
  return entries;
}

json::Value module_entries_value(const std::vector<ModuleEntry>& entries) {
  json::Array list;
  for (const auto& e : entries)
    list.emplace_back(json::Object{{"id", e.id}, {"kind", e.kind}, {"name", e.name}, {"version", e.version}});
  return json::Value(std::move(list));
}

namespace {

// The folder of this name, when it holds the module `id` asked for (its own folder holds it
// unless the record is another spelling's), goes with that module's shortcut, under the
// folder's lock.
Result<void> remove_module_folder(std::string_view name, std::string_view id, LockWait wait) {
  auto folder = module_folder(name);
  if (!folder) return fail(folder.error());
  const auto path = platform::utf8_path(*folder);
  auto present = [&path] {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    return !ec && status.type() != std::filesystem::file_type::not_found;
  };
  if (present()) {
    // Not while an installation or a pack refresh of the module writes into its folder.
    auto lock = wait == LockWait::Wait ? lock_module(name) : try_lock_module(name);
    if (!lock) return fail(lock.error());
    if (!lock->held()) return fail(std::string(name) + " is being installed or updated; try again when that is done");
    auto record = read_folder_record(name);
    if (name != id && (!record || record->id != id)) return ok();  // changed meanwhile
    if (record) {
      // The folder holds the module of another spelling: this id is not installed.
      if (is_other_spelling(id, record->id)) return ok();
      if (auto link = shortcut_path(record->name)) (void)platform::remove_file(platform::utf8_path(*link));
    }
    if (present()) {
      if (auto r = platform::remove_tree(path); !r) return fail(r.error());
    }
  }
  // Lock files would pile up for every module ever installed; one in use stays.
  remove_module_lock(name);
  return ok();
}

// Folders of other names whose record holds this id (made by hand): the listing names their
// module by the record, so it goes by that id too.
std::vector<std::string> folders_holding(const std::filesystem::path& modules, std::string_view id) {
  std::vector<std::string> found;
  auto names = platform::folder_names(modules);
  if (!names) return found;
  for (const auto& name : *names) {
    // The id's own folder, by any spelling where the file system folds case.
    if (name == id || (host_name_rules() == NameRules::Windows && support::equals_ascii_nocase(name, id))) continue;
    if (!support::is_utf8(name)) continue;
    if (auto record = read_folder_record(name); record && record->id == id) found.push_back(name);
  }
  return found;
}

}  // namespace

Result<Outcome> uninstall_module(std::string_view id, LockWait wait) {
  auto data = platform::data_folder();
  if (!data) return fail(data.error());
  if (auto r = remove_module_folder(id, id, wait); !r) return fail(r.error());
  for (const auto& name : folders_holding(*data / "modules", id))
    if (auto r = remove_module_folder(name, id, wait); !r) return fail(r.error());
  return Outcome{std::nullopt, true};
}

}  // namespace tarvel::modules
