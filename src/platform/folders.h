#pragma once
// The user's folders as the framework names them.
#include <string>

#include "support/result.h"

namespace tarvel::platform {

// The roaming application-data folder: XDG_DATA_HOME, else $HOME/.local/share.
Result<std::string> roaming_data_folder();
// The framework's per-user application-data folder: the roaming folder joined with the identifier.
Result<std::string> app_data_folder(const std::string& identifier);
// The user's runtime folder: XDG_RUNTIME_DIR, else /tmp/tarvel-<uid> (made 0700, ours only).
Result<std::string> runtime_folder();

}  // namespace tarvel::platform
