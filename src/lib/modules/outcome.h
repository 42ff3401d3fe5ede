#pragma once
// The reply of an installation ({"message": ..., "ok": true}) or of an uninstallation
// ({"ok": true}); keys in ascending byte order.
#include <optional>
#include <string>

#include "support/json.h"

namespace tarvel::modules {

struct Outcome {
  std::optional<std::string> message;
  bool ok = true;
  bool operator==(const Outcome&) const = default;
};

json::Value outcome_value(const Outcome& o);
// Compact JSON, as the command-line modes print it.
std::string outcome_to_json(const Outcome& o);

}  // namespace tarvel::modules
