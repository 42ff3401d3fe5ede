#pragma once
// The module's shortcut: icon.ico in the module folder and a launcher that starts this
// program with "--module <id>" (a .lnk in the Start menu on Windows, a freedesktop
// .desktop file under <roaming>/applications/Tarvel elsewhere).
#include <string>
#include <string_view>

#include "lib/modules/file_names.h"
#include "lib/modules/installed.h"
#include "support/result.h"

namespace tarvel::modules {

// Reads icon-192.png, writes icon.ico, writes the shortcut. The reply text is
// "{name} is in the Start menu, under Tarvel.".
Result<std::string> make_shortcut(const Installed& record, const std::string& module_folder);

// Path only, <shortcut folder>/<shortcut_file_stem>.lnk (.desktop); fails with "no APPDATA".
Result<std::string> shortcut_path(std::string_view module_name);

// The shortcut's file name without its extension: sanitize_shortcut_name, trim_text, and a
// zero byte made '-'. A name the system would not keep as a file of its own gets '_' in
// front: under the Windows rules a device name (control characters become '-' there too),
// elsewhere an empty name or one beginning with '.' (a hidden file, which menus pass over).
std::string shortcut_file_stem(std::string_view module_name, NameRules rules = host_name_rules());

// Each of \ / : * ? " < > | becomes '-'; every other character stays.
std::string sanitize_shortcut_name(std::string_view name);

// White space (the Unicode property) removed from both ends of UTF-8 text.
std::string trim_text(std::string_view text);

}  // namespace tarvel::modules
