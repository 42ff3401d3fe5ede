#pragma once
// The per-user registry of installed modules: one folder per module id under
// <data folder>/modules, holding module.json and the module's own files.
#include <string>
#include <string_view>

#include "lib/modules/file_names.h"
#include "lib/modules/installed.h"
#include "support/result.h"

namespace tarvel::modules {

// 1 to 200 bytes of ASCII letters, digits, '-', '.', '_', not beginning with '.'. Under the
// Windows rules also not ending with '.' and not a device name (is_windows_device_name): such
// a folder would be another module's ("a." is "a") or no folder at all.
bool is_module_id(std::string_view id, NameRules rules = host_name_rules());

// <data folder>/modules/<id>; fails with "no home folder" before the id is tested, then
// with "not a module id: {}". Creates nothing.
Result<std::string> module_folder(std::string_view id);

// The record in the module's folder, token unprotected. "{} is not installed" when
// module.json cannot be read or holds a module whose id is another spelling of this one;
// the reader's text when it does not parse.
Result<Installed> read_module(std::string_view id);
// As read_module, whatever id the record holds (a listing reads each folder by its own name).
Result<Installed> read_folder_record(std::string_view id);

// Two ids that differ only in the case of their letters, where the file system folds case
// (the Windows rules): one folder is found by both, so the record in it tells which module the
// folder holds. Elsewhere each spelling has a folder of its own, and a folder holds whatever
// record lies in it.
bool is_other_spelling(std::string_view asked, std::string_view recorded, NameRules rules = host_name_rules());

// Writes module.json into the folder of the record's id, token protected. The folder must
// exist. The file is written under a temporary name and renamed over the old one.
Result<void> write_module(const Installed& record);

}  // namespace tarvel::modules
