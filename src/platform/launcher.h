#pragma once
// A Start-menu shortcut that starts a program: a freedesktop .desktop file on Linux
// (posix/launcher.cpp), a shell link (.lnk) on Windows (windows/launcher.cpp).
#include <string>
#include <vector>

#include "support/result.h"

namespace tarvel::platform {

struct Launcher {
  std::string name;                    // shown in the menu
  std::string program;                 // absolute path
  std::vector<std::string> arguments;  // passed as they are
  // Absolute paths of the same image: desktops read PNG everywhere, ICO only with an extra
  // loader; a shell link takes ICO.
  std::string icon_png;
  std::string icon_ico;
  std::string comment;
};

// Where the system's menu finds our shortcuts: folders below the roaming folder, and the
// file's extension.
struct LauncherPlace {
  std::vector<std::string> folders;
  std::string extension;
};
LauncherPlace launcher_place();

// Created or truncated and written whole.
Result<void> write_launcher(const std::string& path, const Launcher& launcher);

}  // namespace tarvel::platform
