/*
 * Builds the Start Menu launcher: launcher_place names the folder chain and the file extension,
 * and write_launcher fills a shell link for the program, serialises it and writes the bytes to the
 * given path.
 */
#include "platform/launcher.h"

#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/os/utf8_path.h"
#include "platform/os/windows/wide.h"
#include "platform/windows/command_line.h"
#include "support/lnk.h"

namespace tarvel::platform {

LauncherPlace launcher_place() { return {{"Microsoft", "Windows", "Start Menu", "Programs", "Tarvel"}, ".lnk"}; }

// A shell link to the program with its arguments, the icon and the name.
Result<void> write_launcher(const std::string& path, const Launcher& launcher) {
  auto info = file_info(utf8_path(launcher.program));
  if (!info) return fail(info.error());
  support::ShellLink link = support::shell_link_to_program(launcher.program);
  link.file_size = static_cast<std::uint32_t>(info->size);
  std::wstring arguments;
  // Arguments are joined by single spaces and quoted as a spawned command line would be, so ["a
  // b", "c"] becomes "a b" c.
  for (const auto& a : launcher.arguments) {
    if (!arguments.empty()) arguments += L' ';
    append_quoted(arguments, win::to_wide(a));
  }
  link.arguments = win::to_utf8(arguments);
  link.icon_location = launcher.icon_ico;
  link.name = launcher.name;
  auto bytes = support::shell_link_bytes(link);
  if (!bytes) return fail(bytes.error());
  return write_file(utf8_path(path), *bytes, 0644);
}

}  // namespace tarvel::platform
