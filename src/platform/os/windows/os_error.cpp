// The system's own text for a failure, as "<text> (os error <code>)", the code being the
// Windows error code (GetLastError).
#include <windows.h>

#include <cerrno>

#include "platform/os/windows/wide.h"
#include "support/result.h"

namespace tarvel {

std::string os_error_text(int code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text(buf ? buf : L"", n);
  if (buf) LocalFree(buf);
  // The system ends its texts with a line break; a one-line text has none.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  if (text.empty()) text = L"Unknown error " + std::to_wstring(static_cast<unsigned>(code));
  return platform::win::to_utf8(text) + " (os error " + std::to_string(code) + ")";
}

namespace {

// The C runtime's errno values (std::filesystem's generic_category) as the system codes they
// stand for, so that their text is the system's like every other failure's.
DWORD system_code_of(int err) {
  switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTDIR: return ERROR_DIRECTORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EBUSY: return ERROR_BUSY;
    case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    default: return 0;
  }
}

}  // namespace

std::string os_error_text(const std::error_code& code) {
  // mingw's std::filesystem reports the system's own codes in system_category.
  if (code.category() == std::system_category()) return os_error_text(code.value());
  if (code.category() == std::generic_category()) {
    if (const DWORD sys = system_code_of(code.value())) return os_error_text(static_cast<int>(sys));
  }
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

std::string last_os_error() { return os_error_text(static_cast<int>(GetLastError())); }

}  // namespace tarvel
