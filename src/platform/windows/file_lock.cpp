// The Windows half of platform/file_lock.h: LockFileEx over the whole range. A byte-range lock
// belongs to its handle, so a second handle of this process contends as another process would.
#include "platform/file_lock.h"

#include <windows.h>

namespace tarvel::platform {

Result<FileLock> FileLock::lock(const std::filesystem::path& path, bool wait) {
  auto file = File::open_or_create(path, 0600);
  if (!file) return fail(file.error());
  OVERLAPPED at{};
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (LockFileEx(file->native(), flags, 0, MAXDWORD, MAXDWORD, &at)) return FileLock(std::move(*file));
  if (GetLastError() == ERROR_LOCK_VIOLATION) return FileLock();
  return fail(last_os_error());
}

Result<FileLock> FileLock::take(const std::filesystem::path& path) { return lock(path, true); }
Result<FileLock> FileLock::try_take(const std::filesystem::path& path) { return lock(path, false); }

}  // namespace tarvel::platform
