// The Windows half of platform/file.h: one HANDLE, opened with wide paths, in binary, and
// shared for deletion so that an open file can still be removed or renamed over.
#include "platform/os/file.h"

#include <windows.h>

#include <utility>

#include "platform/os/windows/wide.h"

namespace tarvel::platform {
namespace {

Result<HANDLE> open_handle(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  HANDLE h = CreateFileW(path.c_str(), access, win::kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
  return h;
}

}  // namespace

File::~File() {
  if (handle_) CloseHandle(handle_);
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_) CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// A pipe cannot stand in a file's place on Windows, so how never changes the open.
Result<File> File::open_read(const std::filesystem::path& path, OpenRead) {
  auto h = open_handle(path, GENERIC_READ, OPEN_EXISTING);
  if (!h) return fail(h.error());
  return File(*h);
}

// Windows files carry no mode bits; the folder's inherited rights apply.
Result<File> File::create(const std::filesystem::path& path, unsigned) {
  auto h = open_handle(path, GENERIC_WRITE, CREATE_ALWAYS);
  if (!h) return fail(h.error());
  return File(*h);
}

// CREATE_NEW fails on any name that is there, a reparse point included, which is never opened.
Result<File> File::create_new(const std::filesystem::path& path, unsigned) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, win::kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
  return File(h);
}

Result<File> File::open_or_create(const std::filesystem::path& path, unsigned) {
  auto h = open_handle(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!h) return fail(h.error());
  return File(*h);
}

bool File::is_open() const { return handle_ != nullptr; }

Result<FileInfo> File::info() const { return win::handle_info(handle_); }

Result<std::size_t> File::read_some(void* buffer, std::size_t n) {
  const DWORD ask = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
  DWORD got = 0;
  if (ReadFile(handle_, buffer, ask, &got, nullptr)) return static_cast<std::size_t>(got);
  // A pipe whose writer has gone reads as its end.
  if (GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
  return fail(last_os_error());
}

Result<void> File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD ask = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD wrote = 0;
    if (!WriteFile(handle_, bytes.data(), ask, &wrote, nullptr)) return fail(last_os_error());
    bytes.remove_prefix(wrote);
  }
  return ok();
}

Result<void> File::sync() {
  if (!FlushFileBuffers(handle_)) return fail(last_os_error());
  return ok();
}

void File::mark_used() {
  // The handle may be read-only: a second handle with the right to change times does it.
  HANDLE h = ReOpenFile(handle_, FILE_WRITE_ATTRIBUTES, win::kShareAll, 0);
  if (h == INVALID_HANDLE_VALUE) return;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  (void)SetFileTime(h, nullptr, nullptr, &now);
  CloseHandle(h);
}

Result<void> File::close() {
  if (!handle_) return ok();
  HANDLE h = std::exchange(handle_, nullptr);
  if (!CloseHandle(h)) return fail(last_os_error());
  return ok();
}

}  // namespace tarvel::platform
