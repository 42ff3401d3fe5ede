#include "lib/modules/listing.h"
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

Result<Outcome> uninstall_module(std::string_view id, LockWait wait) {
  auto folder = module_folder(id);
  if (!folder) return fail(folder.error());
  const auto path = platform::utf8_path(*folder);
  auto present = [&path] {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    return !ec && status.type() != std::filesystem::file_type::not_found;
  };
  if (present()) {
    // Not while an installation or a pack refresh of the module writes into its folder.
    auto lock = wait == LockWait::Wait ? lock_module(id) : try_lock_module(id);
    if (!lock) return fail(lock.error());
    if (!lock->held()) return fail(std::string(id) + " is being installed or updated; try again when that is done");
    if (auto record = read_folder_record(id)) {
      // The folder holds the module of another spelling: this id is not installed.
      if (is_other_spelling(id, record->id)) return Outcome{std::nullopt, true};
      if (auto link = shortcut_path(record->name)) (void)platform::remove_file(platform::utf8_path(*link));
    }
    if (present()) {
      if (auto r = platform::remove_tree(path); !r) return fail(r.error());
    }
  }
  // Lock files would pile up for every module ever installed; one in use stays.
  remove_module_lock(id);
  return Outcome{std::nullopt, true};
}

}  // namespace tarvel::modules
