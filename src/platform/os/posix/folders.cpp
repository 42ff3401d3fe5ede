// The POSIX half of platform/folders.h.
#include "platform/os/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tarvel::platform {

// Uses XDG_DATA_HOME when it is set and non-empty, else HOME joined with .local/share
// (HOME=/home/u gives /home/u/.local/share); nullopt when neither is usable.
std::optional<std::filesystem::path> environment_data_home() {
  // An empty XDG_DATA_HOME counts as unset, as the XDG rules say.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::filesystem::path(x);
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local/share";
  return std::nullopt;
}

Result<std::filesystem::path> roaming_folder() {
  auto folder = environment_data_home();
  if (!folder) return fail("no home folder");
  return std::move(*folder);
}

Result<std::filesystem::path> runtime_folder() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::filesystem::path(x);
  // Falls back to /tmp/tarvel-<uid>, such as /tmp/tarvel-1000; a folder already there (EEXIST) is
  // accepted only after the checks below.
  const std::string dir = "/tmp/tarvel-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error());
  struct stat st {};
  // lstat, not stat, so a link at that name is seen as a link and refused.
  if (lstat(dir.c_str(), &st) != 0) return fail(last_os_error());
  // Someone else's folder (or a link) in /tmp would let them answer in our name.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) != 0)
    return fail(dir + " is not a private folder");
  return std::filesystem::path(dir);
}

Result<std::filesystem::path> program_path() {
  char buf[PATH_MAX + 1];
  // readlink writes no terminator, so the string is built from the returned length n.
  const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return fail(last_os_error());
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

// Unlike environment_data_home, an empty value comes back as an empty string, not nullopt.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<std::filesystem::path> system_folder() { return std::filesystem::path("/usr/bin"); }

}  // namespace tarvel::platform
