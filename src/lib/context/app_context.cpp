/*
 * Builds the application context from the embedded configuration, page, icon and permission
 * tables, then converts it into the framework's AppConfig. parse_config requires three top-level
 * texts and four objects, failing on the first one missing. Optional keys are read only when they
 * have the expected type. app_context also checks the version as a semantic version and fails when
 * the permission tables do not build, so a broken table shows up when the context is made rather
 * than at a call. to_app_config moves the assets, icon and permission check out of the context it
 * is given.
 */
#include "lib/context/app_context.h"

#include <cctype>

#include "lib/shell/site.h"
#include "support/build_config.h"
#include "support/json.h"

#include "lib/context/permissions.h"

namespace tarvel::embedded {
std::string_view dist_index_html_br();
std::string_view acl_config_json();
std::string_view icon_png();
}  // namespace tarvel::embedded

namespace tarvel::context {
namespace {

// An empty string passes, so callers test for emptiness themselves.
bool all_of(std::string_view s, int (*pred)(int)) {
  for (unsigned char c : s)
    if (!pred(c)) return false;
  return true;
}

// Accepts what std::isalnum accepts, plus '-'.
int ident_char(int c) { return std::isalnum(c) || c == '-'; }

// "0" passes; "" and "01" fail, because a leading zero is allowed only in a one-digit number.
bool numeric_ok(std::string_view s) { return !s.empty() && all_of(s, isdigit) && (s.size() == 1 || s[0] != '0'); }

// Splits at each dot and fails on an empty piece, e.g. "rc..1", "rc." or ".rc". With
// check_numeric, an all-digit piece must have no leading zero; that is used for the pre-release
// part, while build metadata such as "001" is accepted.
bool identifiers_ok(std::string_view s, bool check_numeric) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty() || !all_of(id, ident_char)) return false;
    if (check_numeric && all_of(id, isdigit) && !numeric_ok(id)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// Removes the build part after the first '+' before looking for '-', so a hyphen inside build
// metadata is not taken as a pre-release start. "1.2.3-rc.1+build.5" gives build "build.5", pre
// "rc.1" and core "1.2.3".
Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  auto bad = [&] { return fail("not a semantic version: " + std::string(text)); };
  SemanticVersion v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!identifiers_ok(v.build, false)) return bad();
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!identifiers_ok(v.pre, true)) return bad();
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    std::string_view num = i < 2 ? core.substr(0, dot) : core;
    if (i < 2 && dot == std::string_view::npos) return bad();
    // At most 19 digits means at most 9999999999999999999, which is below the largest 64-bit
    // value, so stoull cannot overflow or throw here.
    if (!numeric_ok(num) || num.size() > 19) return bad();
    *parts[i] = std::stoull(std::string(num));
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

Result<BuiltInConfig> parse_config(std::string_view text) {
  auto doc = json::parse_text(text);
  if (!doc) return fail(doc.error());
  auto text_at = [&](const json::Value& v, std::string_view key) -> Result<std::string> {
    const json::Value* m = v.find(key);
    if (!m || !m->is_string()) return fail("configuration: `" + std::string(key) + "` is not a text");
    return std::string(m->as_string());
  };
  auto object_at = [&](const json::Value& v, std::string_view key) -> Result<const json::Value*> {
    const json::Value* m = v.find(key);
    if (!m || !m->is_object()) return fail("configuration: `" + std::string(key) + "` is not an object");
    return m;
  };
  BuiltInConfig c;
  // The three required texts are checked in this order, and the error names the first key that is
  // missing or not a text.
  for (auto [field, key] : {std::pair{&c.product_name, "productName"}, {&c.version, "version"},
                            {&c.identifier, "identifier"}}) {
    auto t = text_at(*doc, key);
    if (!t) return fail(t.error());
    *field = *t;
  }
  auto build = object_at(*doc, "build");
  auto app = object_at(*doc, "app");
  auto bundle = object_at(*doc, "bundle");
  auto plugins = object_at(*doc, "plugins");
  // All four objects must be present even though plugins is only counted. The error reports the
  // first failing one in the order build, app, bundle, plugins.
  for (auto* r : {&build, &app, &bundle, &plugins})
    if (!*r) return fail(r->error());
  auto dist = text_at(**build, "frontendDist");
  if (!dist) return fail(dist.error());
  c.frontend_dist = *dist;
  // Icon entries that are not texts are skipped without an error.
  if (const auto* icons = (*bundle)->find("icon"); icons && icons->is_array()) {
    for (const auto& i : icons->as_array())
      if (i.is_string()) c.bundle_icons.emplace_back(i.as_string());
  }
  if (const auto* w = (*app)->find("windows"); w && w->is_array()) c.declared_windows = w->as_array().size();
  if (const auto* g = (*app)->find("withGlobalPageObject"); g && g->is_bool()) c.global_page_object = g->as_bool();
  if (const auto* sec = (*app)->find("security"); sec && sec->is_object()) {
    if (const auto* csp = sec->find("csp"); csp && csp->is_string()) c.csp = csp->as_string();
    if (const auto* caps = sec->find("capabilities"); caps && caps->is_array()) c.capabilities = caps->as_array().size();
  }
  // The count of keys in the plugins object.
  c.plugin_settings = (*plugins)->as_object().size();
  return c;
}

AssetTable embedded_assets() {
  AssetTable t;
  t["/index.html"] = platform::EmbeddedAsset{embedded::dist_index_html_br(), true, "text/html"};
  return t;
}

Result<AppContext> app_context(AssetTable assets) {
  AppContext ctx;
  auto config = parse_config(embedded::acl_config_json());
  if (!config) return fail(config.error());
  ctx.config = std::move(*config);
  ctx.assets = std::move(assets);
  ctx.default_window_icon_png = std::string(embedded::icon_png());
  // The configuration's version must be a semantic version, or the whole context fails with the
  // parse error naming the text.
  auto version = parse_semantic_version(ctx.config.version);
  if (!version) return fail(version.error());
  ctx.package = PackageInfo{ctx.config.product_name, *version, "The Tarvel makers",
                            "Tarvel: the whole site as one app", "tarvel"};
  // Reads the process-wide cached tables; their build error becomes the context's error.
  if (const auto& authority = permission_authority(); !authority) return fail(authority.error());
  // The stored check goes through check_command_permission, so it uses the same cached tables
  // checked just above.
  ctx.permissions = [](const std::string& command, const std::string& window, const std::string& webview,
                       const std::string& url) -> Result<void> {
    return check_command_permission(command, window, webview, url);
  };
  ctx.global_scripts = {"page object", "opener"};
  return ctx;
}

platform::AppConfig to_app_config(AppContext ctx) {
  platform::AppConfig c;
  c.product_name = ctx.config.product_name;
  c.version = ctx.config.version;
  c.identifier = ctx.config.identifier;
  c.global_page_object = ctx.config.global_page_object;
  c.assets = std::move(ctx.assets);
  c.default_icon_png = std::move(ctx.default_window_icon_png);
  c.permission_check = std::move(ctx.permissions);
  // A test certificate authority is set only when the build configures a path; it is then bound to
  // the site's host.
  if (!kTestCaPath.empty()) {
    c.test_ca_path = std::string(kTestCaPath);
    c.test_ca_host = std::string(shell::site_host());
  }
  return c;
}

}  // namespace tarvel::context
