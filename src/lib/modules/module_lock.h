#pragma once
// One installation, pack refresh or uninstallation per module id at a time, across processes:
// a lock file <data folder>/modules/.locks/<id> (".locks" is never a module id, so listings skip it).
#include <string_view>

#include "platform/os/file_lock.h"
#include "support/result.h"

namespace tarvel::modules {

// Whether a taker waits for the lock or fails at once (a caller on the main thread).
enum class LockWait { Wait, BusyFails };

// Held while it lives; a default one holds nothing.
using ModuleLock = platform::FileLock;

// Waits for the lock. The id must be a module id.
Result<ModuleLock> lock_module(std::string_view id);
// Does not wait: a lock that is not held() when another holder has it.
Result<ModuleLock> try_lock_module(std::string_view id);
// Removes the module's lock file unless someone holds the lock (then it stays).
void remove_module_lock(std::string_view id);

}  // namespace tarvel::modules
