#pragma once
// Embedded pages as our local scheme serves them (tarvel://localhost/<path>), apart from any
// webview: the backend sends the response as it is, with no CORS headers.
#include <string>
#include <string_view>

#include "platform/desktop.h"

namespace tarvel::platform {

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

// "" and "/" are "/index.html". An unknown path is 404 "not found"; a stored-compressed asset
// is decompressed, and one that does not decompress whole is 500 "a damaged page".
AssetResponse serve_asset(const AppConfig& config, std::string_view path);

}  // namespace tarvel::platform
