#pragma once
// The Windows half's one passage between the program's UTF-8 texts and the system's UTF-16.
// Every call into the system takes the wide form, so no text goes through the ANSI code page.
#include <windows.h>

#include <chrono>
#include <string>
#include <string_view>

#include "platform/os/file.h"

namespace tarvel::platform::win {

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// FILETIME counts 100 ns steps from 1601-01-01.
FileTime from_filetime(const FILETIME& ft);
FILETIME to_filetime(FileTime t);

// Kind, size and last-write time of an open handle.
Result<FileInfo> handle_info(HANDLE h);

// Every sharing mode: a file open here may still be read, written, renamed over or deleted
// by others, as on POSIX.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace tarvel::platform::win
