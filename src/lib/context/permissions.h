#pragma once
// The permission tables and the check every page call passes before the dispatcher.
//
// The tables are data under acl/: the application's manifest (acl/permissions/app.json, an
// allow and a deny permission per command), the opener facility's manifest
// (acl/permissions/opener.json) and the capability that grants commands to windows and
// pages (acl/capabilities/main.json, "{site_host}" standing for SITE's host). They are
// embedded in the program and resolved once into grants by command name.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"
#include "support/urlpattern.h"

namespace tarvel::context {

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
  std::optional<json::Array> allow_scope, deny_scope;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // member identifiers, in order
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // by identifier
  std::map<std::string, PermissionSet> sets;
};

struct Grant {
  enum class Origin { Local, Remote };
  Origin origin = Origin::Local;
  std::optional<support::UrlPattern> url;  // remote grants only; text() is what it was made from
  std::vector<std::string> windows;   // glob patterns over the window label
  std::vector<std::string> webviews;  // glob patterns over the webview label
};

// The key under which the application's own manifest is kept.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

class PermissionAuthority {
 public:
  // The embedded tables, with SITE's host in the remote patterns.
  static Result<PermissionAuthority> build();
  // The same from given texts (the capability's "{site_host}" replaced by site_host).
  static Result<PermissionAuthority> from_texts(std::string_view app_manifest, std::string_view opener_manifest,
                                                std::string_view capability, std::string_view site_host);

  // The grants that let the call through, or "Command {} not allowed by ACL".
  Result<std::vector<const Grant*>> check(std::string_view command, std::string_view window_label,
                                          std::string_view webview_label, std::string_view page_url) const;

  const std::map<std::string, PermissionManifest>& manifests() const { return manifests_; }
  const std::map<std::string, std::vector<Grant>>& allowed() const { return allowed_; }
  const std::map<std::string, std::vector<Grant>>& denied() const { return denied_; }
  bool has_app_manifest() const { return manifests_.count(std::string(kAppManifestKey)) > 0; }

 private:
  std::map<std::string, PermissionManifest> manifests_;
  std::map<std::string, std::vector<Grant>> allowed_;
  std::map<std::string, std::vector<Grant>> denied_;
};

// The process's tables, built on first use; the error when they do not build.
const Result<PermissionAuthority>& permission_authority();

// The check the desktop bridge runs before the dispatcher. Fails with
// "Command {} not allowed by ACL".
Result<void> check_command_permission(std::string_view command, std::string_view window_label,
                                      std::string_view webview_label, std::string_view page_url);

// Glob match of a label: '*' any run, '?' one character, '[...]' a class; the rest literal.
bool label_glob_match(std::string_view pattern, std::string_view label);

}  // namespace tarvel::context
