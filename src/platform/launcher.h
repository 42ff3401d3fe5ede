#pragma once
// A freedesktop .desktop launcher: the Linux form of a Start-menu shortcut.
#include <optional>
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

// The roaming application-data folder's stand-in: XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::string> roaming_folder();

// The file's text, every value escaped so that no name or path can add keys or arguments.
std::string launcher_text(const Launcher& launcher);
// Created or truncated and written whole.
Result<void> write_launcher(const std::string& path, const Launcher& launcher);

}  // namespace tarvel::platform
