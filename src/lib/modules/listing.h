#pragma once
// Listing and uninstalling modules (plain commands on the main thread, and --uninstall).
#include <string>
#include <string_view>
#include <vector>

#include "lib/modules/module_lock.h"
#include "lib/modules/outcome.h"
#include "support/json.h"
#include "support/result.h"

namespace tarvel::modules {

struct ModuleEntry {
  std::string id;
  std::string kind;
  std::string name;
  std::string version;
  bool operator==(const ModuleEntry&) const = default;
};

// Every readable module record, in the listing order of the modules folder. Fails only
// with "no home folder"; a missing folder is the empty list.
Result<std::vector<ModuleEntry>> installed_modules();
// The reply: an array of {"id","kind","name","version"} objects.
json::Value module_entries_value(const std::vector<ModuleEntry>& entries);

// Deletes the module's shortcut (failures ignored), then its folder with everything in it,
// holding the module's lock: it waits for an installation or pack refresh of the module, or
// with LockWait::BusyFails fails at once with "{} is being installed or updated; ...". A
// folder of another name whose record holds this id goes the same way, so every module the
// listing names is removed by the id it is listed under. A module that is not installed (a
// folder holding another spelling's module, where the file system folds case, included)
// succeeds and nothing is touched. The reply is {"ok": true}.
Result<Outcome> uninstall_module(std::string_view id, LockWait wait = LockWait::Wait);

}  // namespace tarvel::modules
