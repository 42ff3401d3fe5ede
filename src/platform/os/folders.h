#pragma once
// The user's folders and the program's place, as the framework names them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tarvel::platform {

// The APPDATA fall-back: APPDATA on Windows; elsewhere XDG_DATA_HOME when it is not empty,
// else $HOME/.local/share. None without either.
std::optional<std::filesystem::path> environment_data_home();
// The roaming application-data folder (Windows: the known folder; elsewhere the rule
// above). Fails with "no home folder".
Result<std::filesystem::path> roaming_folder();
// The folder name of this application's data: its identifier, "app.tarvel".
const std::filesystem::path& identifier_folder_name();
// The framework's per-user application-data folder: the roaming folder joined with the
// identifier's folder name.
Result<std::filesystem::path> roaming_app_folder();
// The user's runtime folder: XDG_RUNTIME_DIR, else /tmp/tarvel-<uid> (made 0700, ours only).
Result<std::filesystem::path> runtime_folder();

// The data folder: the one start-up stored in the write-once cell, else the APPDATA
// fall-back joined with the identifier's folder name.
// Stores the folder once; later calls change nothing and return false.
bool set_data_folder_cell(std::filesystem::path folder);
// Fails with "no home folder". Creates nothing on disk; reads the cell and environment afresh.
Result<std::filesystem::path> data_folder();

// The running program's absolute path, and the folder it lies in.
Result<std::filesystem::path> program_path();
Result<std::filesystem::path> program_folder();

// The folder of the system's own programs: on Windows the system folder (C:\Windows\System32),
// elsewhere /usr/bin.
Result<std::filesystem::path> system_folder();

// An environment variable, or none when unset.
std::optional<std::string> env_value(const char* name);

}  // namespace tarvel::platform
