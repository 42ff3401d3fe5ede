/*
 * Turns an Outcome into its JSON reply, with the message only when set, and prints it compactly.
 */
#include "lib/modules/outcome.h"

namespace tarvel::modules {

json::Value outcome_value(const Outcome& o) {
  json::Object obj;
  if (o.message) obj.emplace("message", *o.message);
  obj.emplace("ok", o.ok);
  return json::Value(std::move(obj));
}

std::string outcome_to_json(const Outcome& o) { return json::to_compact(outcome_value(o)); }

}  // namespace tarvel::modules
