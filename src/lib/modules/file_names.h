#pragma once
// Which rules of file names apply: module ids become folder names and module names shortcut
// file names. The rules are pure, so both systems' answers are tested anywhere.
#include <string_view>

#include "platform/os/system.h"

namespace tarvel::modules {

enum class NameRules { Posix, Windows };
inline NameRules host_name_rules() {
  return platform::host_system() == platform::HostSystem::Windows ? NameRules::Windows : NameRules::Posix;
}

// A name Windows opens as a device rather than a file: CON, PRN, AUX, NUL, CONIN$, CONOUT$,
// COM1-COM9, LPT1-LPT9, COM or LPT with a superscript 1, 2 or 3, in any case of the letters, alone or
// before an extension, blanks before the dot or the end ignored ("nul .txt" is NUL).
bool is_windows_device_name(std::string_view name);

}  // namespace tarvel::modules
