#pragma once
// A freedesktop .desktop launcher: the Linux form of a Start-menu shortcut.
#include <string>
#include <vector>

#include "support/result.h"

namespace tarvel::platform {

struct Launcher {
  std::string name;                    // shown in the menu
  std::string program;                 // absolute path
  std::vector<std::string> arguments;  // passed as they are
  std::string icon;                    // absolute path of an image
  std::string comment;
};

// The file's text, every value escaped so that no name or path can add keys or arguments.
std::string launcher_text(const Launcher& launcher);
// Created or truncated and written whole.
Result<void> write_launcher(const std::string& path, const Launcher& launcher);

}  // namespace tarvel::platform
