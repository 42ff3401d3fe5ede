#pragma once
// The application context: the one value the framework builds the application from, made
// once per process from built-in data (the configuration under acl/, the embedded page, the
// icon, the permission tables).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "support/result.h"

namespace tarvel::context {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release part, empty when none
  std::string build;  // build metadata, empty when none
  bool operator==(const SemanticVersion&) const = default;
};
// Semantic Versioning 2.0.0: "1.2.3", "1.2.3-rc.1+build.5". The error names the text.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct BuiltInConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::size_t declared_windows = 0;
  bool global_page_object = false;
  std::optional<std::string> csp;
  std::size_t capabilities = 0;
  std::size_t plugin_settings = 0;
};
// The configuration file's text (acl/config.json).
Result<BuiltInConfig> parse_config(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

using AssetTable = std::map<std::string, platform::EmbeddedAsset>;

struct AppContext {
  BuiltInConfig config;
  AssetTable assets;
  std::string default_window_icon_png;  // empty: no default icon
  PackageInfo package;
  platform::PermissionCheck permissions;
  std::vector<std::string> global_scripts;  // names of the framework's page scripts, in order
};

// The table of the frontend folder: "/index.html", stored Brotli-compressed.
AssetTable embedded_assets();

// Builds the context; fails only when a built-in text does not parse.
Result<AppContext> app_context(AssetTable assets);

// What the desktop framework is handed.
platform::AppConfig to_app_config(AppContext context);

}  // namespace tarvel::context
