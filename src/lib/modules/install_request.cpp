/*
 * Thin wrappers over the kInstallRequest description, which does all the parsing and writing; each
 * one only chooses the input form or the output buffer.
 */
#include "lib/modules/install_request.h"

#include "support/json_record.h"

namespace tarvel::modules {

Result<InstallRequest> parse_install_request(std::string_view text) {
  return json::read_document<kInstallRequest>(text);
}

Result<InstallRequest> install_request_from_value(const json::Value& v) { return kInstallRequest.from_value(v); }

std::string install_request_to_json(const InstallRequest& r) {
  std::string out;
  kInstallRequest.write(out, r);
  return out;
}

}  // namespace tarvel::modules
