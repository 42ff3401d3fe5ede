#pragma once
// The .desktop file behind platform::write_launcher on Linux.
#include <string>

#include "platform/launcher.h"

namespace tarvel::platform {

// The file's text, every value escaped so that no name or path can add keys or arguments.
std::string launcher_text(const Launcher& launcher);

}  // namespace tarvel::platform
