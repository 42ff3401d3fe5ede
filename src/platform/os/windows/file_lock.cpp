// The Windows half of platform/file_lock.h: LockFileEx over the whole range. A byte-range lock
// belongs to its handle, so a second handle of this process contends as another process would.
#include "platform/os/file_lock.h"

#include <windows.h>

namespace tarvel::platform {

namespace {

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  if (!GetFileInformationByHandle(a, &x) || !GetFileInformationByHandle(b, &y)) return false;
  return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

// The open file is still the one the path names (no remover took it away meanwhile). A file
// whose removal is pending cannot be opened by name any more.
bool still_named(HANDLE held, const std::filesystem::path& path) {
  HANDLE named = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  const bool same = same_file(held, named);
  CloseHandle(named);
  return same;
}

}  // namespace

Result<FileLock> FileLock::lock(const std::filesystem::path& path, bool wait) {
  for (;;) {
    auto file = File::open_or_create(path, 0600);
    if (!file) return fail(file.error());
    OVERLAPPED at{};
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (!LockFileEx(file->native(), flags, 0, MAXDWORD, MAXDWORD, &at)) {
      if (GetLastError() == ERROR_LOCK_VIOLATION) return FileLock();
      return fail(last_os_error());
    }
    // Locked a file that remove_if_free took away while we waited: lock the path's new one.
    if (still_named(file->native(), path)) return FileLock(std::move(*file));
  }
}

Result<FileLock> FileLock::take(const std::filesystem::path& path) { return lock(path, true); }
Result<FileLock> FileLock::try_take(const std::filesystem::path& path) { return lock(path, false); }

Result<bool> FileLock::remove_if_free(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
    return fail(last_os_error());
  }
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at)) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    if (e == ERROR_LOCK_VIOLATION) return false;
    SetLastError(e);
    return fail(last_os_error());
  }
  // Marked for removal while held: it goes with the last handle, and a taker that waited on
  // it finds the name gone and starts over.
  FILE_DISPOSITION_INFO gone{};
  gone.DeleteFile = TRUE;
  Result<bool> out = true;
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone)) out = fail(last_os_error());
  CloseHandle(h);
  return out;
}

}  // namespace tarvel::platform
