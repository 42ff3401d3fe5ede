#pragma once
// A Windows shell link (.lnk) writer: target item ID list, local path, name, relative
// path, working folder, arguments and icon location, all strings in UTF-16.
#include <cstdint>
#include <string>

#include "support/result.h"

namespace tarvel::support {

struct ShellLink {
  std::string target;         // absolute Windows path, e.g. C:\Program Files\Tarvel\tarvel.exe
  std::string name;           // the link's description
  std::string relative_path;  // empty: not written
  std::string working_dir;
  std::string arguments;
  std::string icon_location;
  std::int32_t icon_index = 0;
  std::uint32_t file_attributes = 0x20;  // FILE_ATTRIBUTE_ARCHIVE
  std::uint32_t file_size = 0;
};

// A link to a program: relative path "./<file name>", working folder the program's folder.
ShellLink shell_link_to_program(const std::string& windows_path);

// The bytes of the .lnk file. Fails when a text is too long for the format (65,535 UTF-16
// units) or is not UTF-8.
Result<std::string> shell_link_bytes(const ShellLink& link);

}  // namespace tarvel::support
