#pragma once
// The per-user data folder "app.tarvel": the folder start-up stored in the write-once cell,
// else the APPDATA fall-back (on Linux: XDG_DATA_HOME, else $HOME/.local/share).
#include <string>

#include "support/result.h"

namespace tarvel {

// Stores the folder once; later calls change nothing and return false.
bool set_data_folder_cell(std::string folder);
// Fails with "no home folder". Creates nothing on disk; reads the cell and environment afresh.
Result<std::string> data_folder();

}  // namespace tarvel
