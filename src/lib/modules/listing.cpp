#include "lib/modules/listing.h"
#include "support/utf8.h"

#include <dirent.h>
#include <unistd.h>

#include <filesystem>

#include "lib/modules/files.h"
#include "lib/modules/registry.h"
#include "lib/modules/shortcut.h"
#include "support/data_folder.h"

namespace tarvel {

Result<std::vector<ModuleEntry>> installed_modules() {
  auto data = data_folder();
  if (!data) return fail(data.error());
  std::vector<ModuleEntry> entries;
  DIR* dir = ::opendir((*data + "/modules").c_str());
  if (!dir) return entries;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !is_utf8(name)) continue;
    auto record = read_module(name);
    if (!record) continue;
    entries.push_back({record->id, record->kind, record->name, record->version});
  }
  ::closedir(dir);
  return entries;
}

json::Value module_entries_value(const std::vector<ModuleEntry>& entries) {
  json::Array list;
  for (const auto& e : entries)
    list.emplace_back(json::Object{{"id", e.id}, {"kind", e.kind}, {"name", e.name}, {"version", e.version}});
  return json::Value(std::move(list));
}

Result<Outcome> uninstall_module(std::string_view id) {
  if (auto record = read_module(id)) {
    if (auto path = shortcut_path(record->name)) ::unlink(path->c_str());
  }
  auto folder = module_folder(id);
  if (!folder) return fail(folder.error());
  std::error_code ec;
  auto status = std::filesystem::symlink_status(*folder, ec);
  if (!ec && status.type() != std::filesystem::file_type::not_found) {
    std::filesystem::remove_all(*folder, ec);
    if (ec) return fail(os_error_text(ec.value()));
  }
  return Outcome{std::nullopt, true};
}

}  // namespace tarvel
