#pragma once
// The shell's known folders (KNOWNFOLDERID), for the Windows half's own use.
#include <windows.h>

#include <filesystem>
#include <string>

#include "support/result.h"

namespace tarvel::platform::win {

// The known folder `id` as the system gives it today; fails with `missing` where it has none.
Result<std::filesystem::path> known_folder(const GUID& id, const std::string& missing);

}  // namespace tarvel::platform::win
