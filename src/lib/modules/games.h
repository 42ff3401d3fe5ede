#pragma once
// Opening modules: a game runs in the outside engine after its pack refresh, any other
// module opens in a window of its own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/modules/installed.h"
#include "platform/app.h"
#include "support/result.h"

namespace tarvel::modules {

// Brings game.pck up to date from "<site>/api/device/pack"; true when a new pack was
// stored, false on 304. Changes record.packVersion; the caller writes the record back.
Result<bool> refresh_pack(Installed& record, unsigned timeout_seconds);

// Refreshes the pack (8 s, failures ignored) and starts the engine; never waits for it.
Result<void> launch_game(std::string_view id);

// The first candidate whose metadata can be read.
std::optional<std::string> first_existing_path(const std::vector<std::string>& candidates);

// "m-" and the id with its dots as underscores.
std::string module_window_label(std::string_view id);

// Main thread: a game goes to launch_game, anything else to its own window.
Result<void> start_module(const platform::AppHandle& app, std::string_view id);
// The open_module command's body.
Result<void> open_module(const platform::AppHandle& app, std::string_view id);

}  // namespace tarvel::modules
