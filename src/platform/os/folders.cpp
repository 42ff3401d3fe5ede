// The portable part of platform/folders.h: the data folder cell and the names built on the
// OS half's folders.
#include "platform/os/folders.h"

#include <mutex>

#include "support/build_config.h"

namespace tarvel::platform {
namespace {
std::mutex g_cell_mutex;
// Empty until set_data_folder_cell stores a folder, and never cleared afterwards.
std::optional<std::filesystem::path> g_cell;
}  // namespace

const std::filesystem::path& identifier_folder_name() {
  static const std::filesystem::path name{std::string(kAppIdentifier)};
  return name;
}

Result<std::filesystem::path> roaming_app_folder() {
  auto base = roaming_folder();
  if (!base) return fail(base.error());
  return *base / identifier_folder_name();
}

bool set_data_folder_cell(std::filesystem::path folder) {
  std::lock_guard lock(g_cell_mutex);
  // A later store is refused, so the first folder stored stays for the life of the process.
  if (g_cell) return false;
  g_cell = std::move(folder);
  return true;
}

Result<std::filesystem::path> data_folder() {
  {
    std::lock_guard lock(g_cell_mutex);
    // Only the read of the cell is locked; the fall-back below is worked out afresh on every call.
    if (g_cell) return *g_cell;
  }
  auto base = environment_data_home();
  if (!base) return fail("no home folder");
  return *base / identifier_folder_name();
}

Result<std::filesystem::path> program_folder() {
  auto program = program_path();
  if (!program) return fail(program.error());
  // A path with no parent part fails here rather than giving an empty folder.
  if (!program->has_parent_path()) return fail("no program folder");
  return program->parent_path();
}

}  // namespace tarvel::platform
