/*
 * Finds the per-user data and runtime folders from the XDG variables, falling back to HOME or to a
 * private folder under /tmp.
 */
#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tarvel::platform {

Result<std::string> roaming_data_folder() {
  // An empty variable counts as unset and falls through to the next choice.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x);
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/share";
  return fail("no home folder");
}

Result<std::string> app_data_folder(const std::string& identifier) {
  auto base = roaming_data_folder();
  if (!base) return base;
  return *base + "/" + identifier;
}

Result<std::string> runtime_folder() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x);
  // For example, uid 1000 gives /tmp/tarvel-1000. A folder that already exists is accepted here
  // and checked below.
  std::string dir = "/tmp/tarvel-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error());
  struct stat st {};
  // lstat reports a link itself rather than its target, so the directory test below sees the link.
  if (lstat(dir.c_str(), &st) != 0) return fail(last_os_error());
  // Someone else's folder (or a link) in /tmp would let them answer in our name.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) != 0)
    return fail(dir + " is not a private folder");
  return dir;
}

}  // namespace tarvel::platform
