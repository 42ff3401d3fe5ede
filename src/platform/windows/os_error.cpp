// The system's own text for a failure, as "<text> (os error <code>)", the code being the
// Windows error code (GetLastError).
#include <windows.h>

#include "platform/windows/wide.h"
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

std::string last_os_error() { return os_error_text(static_cast<int>(GetLastError())); }

}  // namespace tarvel
