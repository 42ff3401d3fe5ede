/*
 * Gives the data folder: a value set once through the cell wins, otherwise app.tarvel under
 * XDG_DATA_HOME or HOME/.local/share.
 */
#include "support/data_folder.h"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace tarvel {
namespace {
std::mutex g_mutex;
std::optional<std::string> g_cell;

// The roaming application-data folder's stand-in on Linux.
std::optional<std::string> appdata_fallback() {
  // An empty variable counts as unset.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x);
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/share";
  return std::nullopt;
}
}  // namespace

bool set_data_folder_cell(std::string folder) {
  std::lock_guard lock(g_mutex);
  // A second setting is refused and the first stays.
  if (g_cell) return false;
  g_cell = std::move(folder);
  return true;
}

Result<std::string> data_folder() {
  {
    std::lock_guard lock(g_mutex);
    // The lock is released before the environment is read.
    if (g_cell) return *g_cell;
  }
  auto base = appdata_fallback();
  if (!base) return fail("no home folder");
  return *base + "/app.tarvel";
}

}  // namespace tarvel
