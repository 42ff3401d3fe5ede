#include "platform/os/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvel::platform {
namespace {

// The open file is still the one the path names (no remover took it away meanwhile).
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0) return true;  // cannot tell: keep the lock
  if (::stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

Result<FileLock> FileLock::lock(const std::filesystem::path& path, bool wait) {
  for (;;) {
    auto file = File::open_or_create(path, 0600);
    if (!file) return fail(file.error());
    int rc;
    while ((rc = ::flock(file->native(), LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return FileLock();
      return fail(last_os_error());
    }
    // Locked a file that remove_if_free unlinked while we waited: lock the path's new one.
    if (still_named(file->native(), path)) return FileLock(std::move(*file));
  }
}

Result<FileLock> FileLock::take(const std::filesystem::path& path) { return lock(path, true); }
Result<FileLock> FileLock::try_take(const std::filesystem::path& path) { return lock(path, false); }

Result<bool> FileLock::remove_if_free(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    return fail(last_os_error());
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return false;
    return fail(last_os_error());
  }
  // Unlinked while held, so a taker that waited on this file sees it gone and starts over.
  if (still_named(fd, path) && ::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_os_error());
  return true;
}

}  // namespace tarvel::platform
