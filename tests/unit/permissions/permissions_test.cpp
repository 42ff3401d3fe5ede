// The built-in permission tables and the check of one page call.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "lib/context/permissions.h"
#include "lib/shell/site.h"
#include "support/build_config.h"

namespace tarvel {
namespace {

// The twelve command names the built-in tables must grant. The size check below, together with
// every name being found, means the table holds exactly these and nothing more, so a command added
// to the tables must be added here too.
const std::vector<std::string> kCommands = {
    "app_update_check", "app_update_install", "install_module", "installed_modules", "mw_cache_clear", "mw_cache_get",
    "mw_cache_info",    "mw_cache_missing",   "mw_cache_note",  "mw_cache_put",      "open_module",    "uninstall_module"};

// The host that the remote grants are built from. The check cases add text before and after it to
// make pages that must match and pages that must not.
const std::string site(shell::site_host());

// Returns the shared authority and throws its error text when it failed to build, so each test
// stops with that reason instead of dereferencing an empty result.
const context::PermissionAuthority& authority() {
  const auto& a = context::permission_authority();
  if (!a) throw std::runtime_error(a.error());
  return *a;
}

// Checks each command's grants one by one, then the totals, so a change to the grants shows which
// command it touched.
TEST(PermissionTables, GrantTheTwelveCommandsToMainOnly) {
  const auto& a = authority();
  ASSERT_EQ(a.allowed().size(), kCommands.size());
  int window_patterns = 0, url_patterns = 0;
  for (const auto& cmd : kCommands) {
    auto it = a.allowed().find(cmd);
    ASSERT_NE(it, a.allowed().end()) << cmd;
    const auto& g = it->second;
    // Each command has three grants in a fixed order: a local one with no URL pattern, then the
    // site itself, then any subdomain of it.
    ASSERT_EQ(g.size(), 3u) << cmd;
    EXPECT_EQ(g[0].origin, context::Grant::Origin::Local);
    EXPECT_FALSE(g[0].url);
    EXPECT_EQ(g[1].origin, context::Grant::Origin::Remote);
    EXPECT_EQ(g[1].url->text(), "https://" + site + "/*");
    EXPECT_EQ(g[2].origin, context::Grant::Origin::Remote);
    EXPECT_EQ(g[2].url->text(), "https://*." + site + "/*");
    for (const auto& grant : g) {
      EXPECT_EQ(grant.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(grant.webviews.empty());
      window_patterns += grant.windows.size();
      url_patterns += grant.url ? 1 : 0;
    }
  }
  // Twelve commands times three grants times one window label gives 36. Only the two remote grants
  // carry a URL, so 12 × 2 gives 24.
  EXPECT_EQ(window_patterns, 36);
  EXPECT_EQ(url_patterns, 24);
  EXPECT_TRUE(a.denied().empty());
  EXPECT_TRUE(a.has_app_manifest());
}

TEST(PermissionTables, ManifestsHoldAllowAndDenyPermissions) {
  const auto& m = authority().manifests();
  ASSERT_EQ(m.count("__app-acl__"), 1u);
  const auto& app = m.at("__app-acl__");
  EXPECT_FALSE(app.default_set);
  EXPECT_TRUE(app.sets.empty());
  // One allow and one deny permission per command gives 24. Each is named after its command with
  // underscores turned into dashes, so mw_cache_get gives allow-mw-cache-get and
  // deny-mw-cache-get.
  ASSERT_EQ(app.permissions.size(), 24u);
  for (const auto& cmd : kCommands) {
    std::string dashed = cmd;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    const auto& allow = app.permissions.at("allow-" + dashed);
    const auto& deny = app.permissions.at("deny-" + dashed);
    EXPECT_EQ(allow.allow, std::vector<std::string>{cmd});
    EXPECT_TRUE(allow.deny.empty());
    EXPECT_EQ(deny.deny, std::vector<std::string>{cmd});
    EXPECT_TRUE(deny.allow.empty());
    EXPECT_FALSE(allow.description);
  }
  // The opener's manifest exists, and nothing in it is granted.
  ASSERT_EQ(m.count("opener"), 1u);
  // No granted command name carries the plugin: prefix, so the opener's manifest reaches no page
  // through the built-in tables.
  EXPECT_EQ(m.at("opener").permissions.size(), 7u);
  for (const auto& [name, grants] : authority().allowed()) EXPECT_EQ(name.find("plugin:"), std::string::npos) << name;
}

TEST(PermissionCheck, MainWindowOnTheSiteOrALocalPage) {
  const std::vector<std::string> pages = {
      "https://" + site + "/",
      "https://" + site + "/platform/mosswright/editor?x=1#top",
      "https://" + site,
      "https://www." + site + "/",
      "https://a.b." + site + "/deep/path?q",
      "tarvel://localhost/index.html",
  };
  // Every command is tried on every page: the bare host, a path with query and fragment, no
  // trailing slash, one and two subdomain levels, and the local scheme.
  for (const auto& page : pages)
    for (const auto& cmd : kCommands) EXPECT_TRUE(context::check_command_permission(cmd, "main", "main", page)) << cmd << " " << page;
  // Only window labels are granted, so the webview's label plays no part.
  EXPECT_TRUE(context::check_command_permission("mw_cache_get", "main", "other", pages[0]));
}

TEST(PermissionCheck, EveryOtherCallerIsRefused) {
  struct Case {
    std::string command, window, page;
  } cases[] = {
      {"mw_cache_get", "main", "http://" + site + "/"},
      {"mw_cache_get", "main", "https://elsewhere.test/"},
      {"mw_cache_get", "main", "https://evil" + site + "/"},
      {"mw_cache_get", "main", "https://" + site + ".evil.test/"},
      {"mw_cache_get", "main", "https://" + site + ":8443/"},
      {"mw_cache_get", "main", "about:blank"},
      {"mw_cache_get", "main", "data:text/html,x"},
      {"mw_cache_get", "main", "tarvel://elsewhere/index.html"},
      {"mw_cache_get", "main", "not a url"},
      {"app_update_check", "m-chess", "https://" + site + "/"},
      {"app_update_check", "m-chess", "tarvel://localhost/index.html"},
      {"app_update_check", "Main", "https://" + site + "/"},
      {"app_update_check", "main2", "https://" + site + "/"},
      {"app_update_check", "", "https://" + site + "/"},
      {"plugin:opener|open_url", "main", "https://" + site + "/"},
      {"plugin:opener|open_path", "main", "https://" + site + "/"},
      {"plugin:opener|reveal_item_in_dir", "main", "tarvel://localhost/index.html"},
      {"open_url", "main", "https://" + site + "/"},
      {"no_such_command", "main", "https://" + site + "/"},
      // The payment provider's pages are let into the window but get no commands.
      {"mw_cache_get", "main", "https://" + std::string(PAYMENT_DOMAIN) + "/pay"},
      {"install_module", "main", "https://www." + std::string(PAYMENT_DOMAIN) + "/"},
  };
  for (const auto& c : cases) {
    // The window label is also passed as the webview label, so each refusal comes from the
    // command, the window or the page alone. For example, "evil" plus the site fails because the
    // subdomain pattern needs a dot before the host, and a port or plain http matches no grant.
    auto r = context::check_command_permission(c.command, c.window, c.window, c.page);
    ASSERT_FALSE(r) << c.command << " " << c.window << " " << c.page;
    // Every refusal gives the same text naming the command, whether the command is unknown or the
    // caller doesn't match.
    EXPECT_EQ(r.error(), "Command " + c.command + " not allowed by ACL");
  }
}

// Reads a file from the folder above the tests directory. A file that can't be opened gives an
// empty string rather than an error, which is why the caller asserts that the text is not empty.
std::string read(const std::string& rel) {
  std::ifstream f(std::string(TARVEL_TESTS_DIR) + "/../" + rel);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(PermissionTables, DenyWinsAndBadTablesFailToBuild) {
  const std::string app = read("acl/permissions/app.json"), opener = read("acl/permissions/opener.json");
  ASSERT_FALSE(app.empty());
  // Builds a capability text that grants the given permissions to windows matching m-*, with local
  // pages off and one remote URL pattern. The perms argument is pasted raw into a JSON array, so
  // each name must already be quoted.
  auto cap = [](const std::string& perms, const std::string& url) {
    return R"({"windows":["m-*"],"local":false,"remote":{"urls":[")" + url + R"("]},"permissions":[)" + perms + "]}";
  };
  auto a = context::PermissionAuthority::from_texts(app, opener, cap(R"("allow-open-module","deny-open-module","allow-mw-cache-get")",
                                                             "https://{site_host}/*"), "example.com");
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(a->check("open_module", "m-chess", "m-chess", "https://example.com/"));
  EXPECT_TRUE(a->check("mw_cache_get", "m-chess", "m-chess", "https://example.com/"));
  // main matches no window pattern in this authority, so it gets nothing here.
  EXPECT_FALSE(a->check("mw_cache_get", "main", "main", "https://example.com/"));

  // The opener's default set resolves through its own manifest.
  auto o = context::PermissionAuthority::from_texts(app, opener, cap(R"("opener:default")", "https://{site_host}/*"), "example.com");
  ASSERT_TRUE(o) << o.error();
  EXPECT_TRUE(o->check("plugin:opener|open_url", "m-x", "m-x", "https://example.com/"));
  EXPECT_FALSE(o->check("plugin:opener|open_path", "m-x", "m-x", "https://example.com/"));

  // Each of these must fail to build: a permission no manifest defines, a URL with no scheme, an
  // unclosed placeholder, and text that is not complete JSON.
  for (const auto& bad : {cap(R"("allow-nothing")", "https://x/*"), cap(R"("allow-open-module")", "/no/protocol"),
                          cap(R"("allow-open-module")", "https://{x"), std::string("{")}) {
    auto r = context::PermissionAuthority::from_texts(app, opener, bad, "example.com");
    EXPECT_FALSE(r) << bad;
  }
  // An app manifest given as a bare JSON array also fails to build, even when the capability lists
  // no permissions.
  EXPECT_FALSE(context::PermissionAuthority::from_texts("[]", opener, cap("", "https://x/*"), "example.com"));
}

TEST(LabelGlob, Patterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  } cases[] = {
      {"main", "main", true},  {"main", "Main", false}, {"main", "main2", false}, {"main", "mai", false},
      {"main", "", false},     {"m-*", "m-chess", true}, {"m-*", "m-", true},     {"m-*", "main", false},
      {"*", "", true},         {"m?in", "main", true},   {"[mn]ain", "nain", true}, {"[!m]ain", "main", false},
      {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
  };
  // These cases show the glob rules: * matches any run of characters including none, ? matches one
  // character, [..] matches a set, and [!..] matches anything outside the set. Matching is
  // case-sensitive and must cover the whole label.
  for (const auto& c : cases) EXPECT_EQ(context::label_glob_match(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
}

}  // namespace
}  // namespace tarvel
