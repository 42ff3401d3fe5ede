/*
 * Takes an exclusive flock on a file, created with mode 0600 when missing. take waits for it;
 * try_take returns an empty FileLock while another holder has it. The lock lasts as long as the
 * returned FileLock keeps the file open.
 */
#include "platform/file_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace tarvel::platform {

Result<FileLock> FileLock::lock(const std::filesystem::path& path, bool wait) {
  auto file = File::open_or_create(path, 0600);
  if (!file) return fail(file.error());
  for (;;) {
    if (::flock(file->native(), LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return FileLock(std::move(*file));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return FileLock();
    return fail(last_os_error());
  }
}

Result<FileLock> FileLock::take(const std::filesystem::path& path) { return lock(path, true); }
Result<FileLock> FileLock::try_take(const std::filesystem::path& path) { return lock(path, false); }

}  // namespace tarvel::platform
