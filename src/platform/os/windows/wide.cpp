/*
 * Converts text between the program's UTF-8 and the system's UTF-16, and time between FILETIME's
 * 100 ns ticks since 1601 and FileTime. Both text conversions make two calls: one that only
 * measures the result, then one that fills a string of exactly that size. handle_info builds on
 * the time conversion for the last-write time and pairs the volume serial with the file index as
 * the file's identity.
 */
#include "platform/os/windows/wide.h"

namespace tarvel::platform::win {

std::wstring to_wide(std::string_view utf8) {
  // The empty text returns before the calls, so they are never asked to convert zero characters.
  if (utf8.empty()) return {};
  // Bytes that are not UTF-8 become U+FFFD rather than failing the whole text.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // The measuring call had a null buffer and size 0. With an explicit input length no terminator
  // is counted, so n is the exact character count.
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  // The same two passes as to_wide, with the counts in UTF-8 bytes.
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {
// 100 ns steps between 1601-01-01 and 1970-01-01.
constexpr long long kEpochDelta = 116444736000000000LL;
using Ticks = std::chrono::duration<long long, std::ratio<1, 10000000>>;
}  // namespace

FileTime from_filetime(const FILETIME& ft) {
  // The high and low halves join into one 64-bit count before the epoch shift: a FILETIME of
  // exactly kEpochDelta ticks becomes a FileTime of zero.
  const long long ticks = (static_cast<long long>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - kEpochDelta;
  return FileTime(std::chrono::duration_cast<FileTime::duration>(Ticks(ticks)));
}

// The inverse of from_filetime: kEpochDelta is added back before the count is split into its two
// 32-bit halves.
FILETIME to_filetime(FileTime t) {
  const auto ticks =
      static_cast<unsigned long long>(std::chrono::duration_cast<Ticks>(t.time_since_epoch()).count() + kEpochDelta);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

Result<FileInfo> handle_info(HANDLE h) {
  FileInfo info;
  if (GetFileType(h) != FILE_TYPE_DISK) return info;  // a pipe or a device: other, size 0
  BY_HANDLE_FILE_INFORMATION bh;
  if (!GetFileInformationByHandle(h, &bh)) return fail(last_os_error());
  info.kind = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Folder : FileKind::Regular;
  info.size = static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32 | bh.nFileSizeLow;
  info.modified = from_filetime(bh.ftLastWriteTime);
  // Volume serial and 64-bit file index together name the file, so two handles to the same file
  // give equal ids.
  info.id = FileId{bh.dwVolumeSerialNumber, static_cast<std::uint64_t>(bh.nFileIndexHigh) << 32 | bh.nFileIndexLow};
  return info;
}

}  // namespace tarvel::platform::win
