// The Windows half of platform/folders.h: the known folders and the wide environment.
#include "platform/os/folders.h"

#include <windows.h>
#include <shlobj.h>

#include "platform/os/windows/known_folder.h"
#include "platform/os/windows/wide.h"

namespace tarvel::platform {
namespace {

std::optional<std::wstring> wide_env(const wchar_t* name) {
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Set but empty reads as 0 too; only a missing variable sets this error.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

}  // namespace

namespace win {

Result<std::filesystem::path> known_folder(const GUID& id, const std::string& missing) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  if (FAILED(hr) || !raw) {
    CoTaskMemFree(raw);
    return fail(missing);
  }
  std::filesystem::path folder(raw);
  CoTaskMemFree(raw);
  return folder;
}

}  // namespace win

// APPDATA as the system gives it: no check that the folder exists.
std::optional<std::filesystem::path> environment_data_home() {
  auto v = wide_env(L"APPDATA");
  if (!v) return std::nullopt;
  return std::filesystem::path(std::move(*v));
}

// The known folder, not the variable: a changed APPDATA does not move it.
Result<std::filesystem::path> roaming_folder() {
  return win::known_folder(FOLDERID_RoamingAppData, "no home folder");
}

// The user's own temporary folder: under the profile, so only that user reaches it.
Result<std::filesystem::path> runtime_folder() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return fail(last_os_error());
  return std::filesystem::path(std::wstring(buf, n)).parent_path();
}

Result<std::filesystem::path> program_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(last_os_error());
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(std::move(buf));
    }
    buf.resize(buf.size() * 2);  // cut short: try a longer buffer
  }
}

Result<std::filesystem::path> system_folder() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const UINT n = GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
    if (n == 0) return fail(last_os_error());
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(std::move(buf));
    }
    buf.resize(n);  // the size it needs, its end included
  }
}

std::optional<std::string> env_value(const char* name) {
  auto v = wide_env(win::to_wide(name).c_str());
  if (!v) return std::nullopt;
  return win::to_utf8(*v);
}

}  // namespace tarvel::platform
