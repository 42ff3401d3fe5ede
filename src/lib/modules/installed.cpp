/*
 * Converts module.json text to and from Installed through kInstalled alone, so members outside it,
 * such as token_error, are never read or written.
 */
#include "lib/modules/installed.h"

#include "support/json_record.h"

namespace tarvel::modules {

std::string installed_to_json(const Installed& r) { return kInstalled.write_pretty(r); }

Result<Installed> parse_installed(std::string_view text) { return json::read_document<kInstalled>(text); }

}  // namespace tarvel::modules
