#pragma once
// Installation: address checks, module folder, icons, a game's pack, module.json, shortcut.
#include <string>
#include <string_view>

#include "lib/modules/install_request.h"
#include "lib/modules/outcome.h"
#include "support/result.h"

namespace tarvel::modules {

// Blocks on the network and the disk. Holds the module's lock for the whole installation.
Result<Outcome> install_from_request(InstallRequest request);
// The body of the install_module command on the blocking pool.
Result<Outcome> install_module_job(InstallRequest request);

// The icon address with every "icon-512.png" replaced by "icon-192.png".
std::string icon_192_address(std::string_view icon);

// The address checks: each of site, url, start and icon must be https (or http when SITE
// is) on the site's host or a subdomain of it.
Result<void> check_install_addresses(const InstallRequest& request);

}  // namespace tarvel::modules
