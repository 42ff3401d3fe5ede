#pragma once
// Which entries of a folder listing are files of their own. A reparse point whose tag marks a
// name surrogate (a symbolic link, a junction) stands for another entry and is passed over; any
// other reparse point (a deduplicated file, a cloud placeholder) is a file like the rest.
#include <windows.h>

namespace tarvel::platform::win {

// attributes and reparse_tag as WIN32_FIND_DATAW gives them (dwFileAttributes, dwReserved0);
// the tag counts only when the attributes mark a reparse point.
inline bool is_listed_file(DWORD attributes, DWORD reparse_tag) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  return !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !IsReparseTagNameSurrogate(reparse_tag);
}

}  // namespace tarvel::platform::win
