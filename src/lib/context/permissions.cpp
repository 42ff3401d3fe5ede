/*
 * Reads the embedded permission manifests and the capability into per-command lists of grants, and
 * checks each page call against those lists. from_texts parses both manifests, then builds the
 * capability's grants: one local grant when "local" is true, and one remote grant per URL pattern.
 * It then resolves each permission the capability names, recursing through sets, and appends every
 * grant to the allow or deny list of each command that permission names. check refuses a call when
 * any deny grant passes; otherwise it returns the allow grants that pass and refuses when there
 * are none. The tables are built once per process, and a failed build makes every call be refused.
 */
#include "lib/context/permissions.h"

#include <functional>
#include <set>

#include "lib/shell/site.h"
#include "support/url.h"
#include "support/utf8.h"

namespace tarvel::embedded {
std::string_view acl_app_permissions();
std::string_view acl_opener_permissions();
std::string_view acl_main_capability();
}  // namespace tarvel::embedded

namespace tarvel::context {
namespace {

// The name kept whole and on one line: a page may send any bytes as a command's name.
std::string refusal(std::string_view command) {
  return "Command " + support::debug_escaped_text(command) + " not allowed by ACL";
}

// A missing key yields an empty list rather than an error. A present key must hold a list of
// texts; otherwise the error names the place and the key.
Result<std::vector<std::string>> strings_at(const json::Value& obj, std::string_view key, std::string_view where) {
  std::vector<std::string> out;
  const json::Value* v = obj.find(key);
  if (!v) return out;
  if (!v->is_array()) return fail(std::string(where) + ": " + std::string(key) + " is not a list");
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return fail(std::string(where) + ": " + std::string(key) + " holds a non-text item");
    out.emplace_back(item.as_string());
  }
  return out;
}

// The description is optional, and a set without "permissions" has no members.
Result<PermissionSet> read_set(const json::Value& v, std::string identifier, std::string_view where) {
  if (!v.is_object()) return fail(std::string(where) + ": set " + identifier + " is not an object");
  PermissionSet s;
  s.identifier = std::move(identifier);
  if (const auto* d = v.find("description"); d && d->is_string()) s.description = d->as_string();
  auto members = strings_at(v, "permissions", where);
  if (!members) return tl::unexpected(members.error());
  s.permissions = std::move(*members);
  return s;
}

// "default" and "sets" are optional, while "permissions" must be a list. Each permission needs a
// text identifier, its allow and deny lists are optional, and an identifier used twice fails the
// manifest.
Result<PermissionManifest> read_manifest(std::string_view text, std::string_view name) {
  const std::string where = "permission manifest " + std::string(name);
  auto doc = json::parse_text(text);
  if (!doc) return fail(where + ": " + doc.error());
  if (!doc->is_object()) return fail(where + ": not an object");
  PermissionManifest m;
  if (const auto* d = doc->find("default")) {
    auto s = read_set(*d, "default", where);
    if (!s) return tl::unexpected(s.error());
    m.default_set = std::move(*s);
  }
  if (const auto* sets = doc->find("sets")) {
    if (!sets->is_object()) return fail(where + ": sets is not an object");
    for (const auto& [id, v] : sets->as_object()) {
      auto s = read_set(v, std::string(id), where);
      if (!s) return tl::unexpected(s.error());
      m.sets.emplace(id, std::move(*s));
    }
  }
  const auto* perms = doc->find("permissions");
  if (!perms || !perms->is_array()) return fail(where + ": permissions is not a list");
  for (const auto& v : perms->as_array()) {
    const auto* id = v.find("identifier");
    if (!id || !id->is_string()) return fail(where + ": a permission without an identifier");
    Permission p;
    p.identifier = id->as_string();
    if (const auto* d = v.find("description"); d && d->is_string()) p.description = d->as_string();
    if (const auto* c = v.find("commands")) {
      auto allow = strings_at(*c, "allow", where);
      if (!allow) return tl::unexpected(allow.error());
      auto deny = strings_at(*c, "deny", where);
      if (!deny) return tl::unexpected(deny.error());
      p.allow = std::move(*allow);
      p.deny = std::move(*deny);
    }
    if (const auto* scope = v.find("scope")) {
      // A scope entry that is not a list is ignored without an error.
      if (const auto* a = scope->find("allow"); a && a->is_array()) p.allow_scope = a->as_array();
      if (const auto* d = scope->find("deny"); d && d->is_array()) p.deny_scope = d->as_array();
    }
    if (m.permissions.count(p.identifier)) return fail(where + ": permission " + p.identifier + " is defined twice");
    m.permissions.emplace(p.identifier, std::move(p));
  }
  return m;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// A leading '!' or '^' negates the class, and a ']' right after the opener (or after the negation)
// is a member. "x-y" is a range, and a '-' just before ']' is literal. For example, "[!a-c]"
// against 'd' misses the range, so matched = false != true = true.
bool glob_class(std::string_view pattern, size_t& i, char c, bool& matched) {
  // pattern[i] == '['; on success i points past ']'.
  size_t j = i + 1;
  bool negate = j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^');
  if (negate) ++j;
  bool hit = false;
  bool first = true;
  while (j < pattern.size() && (pattern[j] != ']' || first)) {
    first = false;
    char lo = pattern[j];
    if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
      if (lo <= c && c <= pattern[j + 2]) hit = true;
      j += 3;
    } else {
      if (lo == c) hit = true;
      ++j;
    }
  }
  // i is left unchanged, so the caller can treat the '[' as an ordinary character.
  if (j >= pattern.size()) return false;  // no closing bracket: a literal '['
  i = j + 1;
  matched = hit != negate;
  return true;
}

}  // namespace

// Matches with backtracking on the last '*' only: it records where the star is in the pattern and
// where it began in the label, and on a mismatch lets the star take one more character. For
// "main*" against "main-2", the star starts at label index 4, the pattern runs out, and the star
// grows to take "-2".
bool label_glob_match(std::string_view pattern, std::string_view label) {
  size_t p = 0, s = 0;
  size_t star_p = std::string_view::npos, star_s = 0;
  while (s < label.size()) {
    if (p < pattern.size()) {
      char pc = pattern[p];
      if (pc == '*') {
        star_p = p++;
        star_s = s;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++s;
        continue;
      }
      if (pc == '[') {
        size_t q = p;
        bool matched = false;
        // A closed class that does not match falls through to the backtracking step.
        if (glob_class(pattern, q, label[s], matched)) {
          if (matched) {
            p = q;
            ++s;
            continue;
          }
        } else if (label[s] == '[') {
          ++p;
          ++s;
          continue;
        }
      } else if (pc == label[s]) {
        ++p;
        ++s;
        continue;
      }
    }
    // With no earlier star there is nothing to retry, so the mismatch is final.
    if (star_p == std::string_view::npos) return false;
    p = star_p + 1;
    s = ++star_s;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match nothing, so "main*" matches "main". An empty pattern matches only an
  // empty label.
  return p == pattern.size();
}

// The application manifest is kept under kAppManifestKey and the opener manifest under "opener";
// resolve looks references up by those keys. Any malformed text, URL pattern or unknown reference
// fails the whole build.
Result<PermissionAuthority> PermissionAuthority::from_texts(std::string_view app_manifest,
                                                            std::string_view opener_manifest,
                                                            std::string_view capability, std::string_view site_host) {
  PermissionAuthority a;
  auto app = read_manifest(app_manifest, kAppManifestKey);
  if (!app) return tl::unexpected(app.error());
  auto opener = read_manifest(opener_manifest, "opener");
  if (!opener) return tl::unexpected(opener.error());
  a.manifests_.emplace(std::string(kAppManifestKey), std::move(*app));
  a.manifests_.emplace("opener", std::move(*opener));

  const std::string where = "capability";
  auto cap = json::parse_text(capability);
  if (!cap) return fail(where + ": " + cap.error());
  if (!cap->is_object()) return fail(where + ": not an object");
  auto windows = strings_at(*cap, "windows", where);
  if (!windows) return tl::unexpected(windows.error());
  auto webviews = strings_at(*cap, "webviews", where);
  if (!webviews) return tl::unexpected(webviews.error());
  auto perm_ids = strings_at(*cap, "permissions", where);
  if (!perm_ids) return tl::unexpected(perm_ids.error());
  bool local = false;
  // Local grants exist only when "local" is present and the boolean true.
  if (const auto* l = cap->find("local"); l && l->is_bool()) local = l->as_bool();
  std::vector<std::string> urls;
  if (const auto* remote = cap->find("remote")) {
    auto u = strings_at(*remote, "urls", where);
    if (!u) return tl::unexpected(u.error());
    urls = std::move(*u);
  }

  // The grants one capability gives each command it names.
  std::vector<Grant> grants;
  // A local grant carries no URL; check decides locality from the page's scheme and host instead.
  if (local) grants.push_back(Grant{Grant::Origin::Local, std::nullopt, *windows, *webviews});
  for (const auto& u : urls) {
    auto pattern = support::UrlPattern::parse_grant(replace_all(u, "{site_host}", site_host));
    if (!pattern) return fail(where + ": " + pattern.error());
    grants.push_back(Grant{Grant::Origin::Remote, std::move(*pattern), *windows, *webviews});
  }

  // "manifest:identifier" names another manifest's permission or set; a bare name is ours.
  std::set<std::string> visiting;
  // A reference is split at its last ':' into manifest key and identifier. A bare name belongs to
  // the application manifest.
  std::function<Result<void>(const std::string&)> resolve = [&](const std::string& ref) -> Result<void> {
    std::string key(kAppManifestKey), id = ref;
    if (auto colon = ref.rfind(':'); colon != std::string::npos) {
      key = ref.substr(0, colon);
      id = ref.substr(colon + 1);
    }
    auto m = a.manifests_.find(key);
    if (m == a.manifests_.end()) return fail(where + ": unknown permission " + ref);
    const PermissionManifest& man = m->second;
    const PermissionSet* set = nullptr;
    // "default" picks the manifest's default set when it has one. Otherwise the name is looked up
    // among the named sets, and then among the permissions.
    if (id == "default" && man.default_set) set = &*man.default_set;
    else if (auto s = man.sets.find(id); s != man.sets.end()) set = &s->second;
    if (set) {
      // visiting holds the sets on the current path, so meeting one again means a cycle. Each set
      // is removed on the way out, so a set reached by two separate paths is allowed, and its
      // grants are appended twice.
      if (!visiting.insert(key + ":" + id).second) return fail(where + ": permission set " + ref + " contains itself");
      for (const auto& member : set->permissions) {
        // A bare member inside another manifest's set is qualified with that manifest's key.
        // Members of application sets stay bare and so resolve to the application manifest.
        std::string member_ref = member.find(':') == std::string::npos && key != kAppManifestKey ? key + ":" + member
                                                                                                   : member;
        if (auto r = resolve(member_ref); !r) return r;
      }
      visiting.erase(key + ":" + id);
      return ok();
    }
    auto p = man.permissions.find(id);
    if (p == man.permissions.end()) return fail(where + ": unknown permission " + ref);
    auto command_name = [&](const std::string& c) {
      // Commands of other manifests are named "plugin:" + key + "|" + command. For example,
      // command "open" in "opener" becomes "plugin:opener|open".
      return key == kAppManifestKey ? c : "plugin:" + key + "|" + c;
    };
    for (const auto& c : p->second.allow) {
      // Every grant of the capability is copied onto each command the permission allows, so each
      // command carries all windows, webviews and origins of the capability.
      auto& list = a.allowed_[command_name(c)];
      list.insert(list.end(), grants.begin(), grants.end());
    }
    for (const auto& c : p->second.deny) {
      auto& list = a.denied_[command_name(c)];
      list.insert(list.end(), grants.begin(), grants.end());
    }
    return ok();
  };
  // The first reference that fails to resolve aborts the build.
  for (const auto& id : *perm_ids)
    if (auto r = resolve(id); !r) return tl::unexpected(r.error());
  return a;
}

Result<PermissionAuthority> PermissionAuthority::build() {
  return from_texts(embedded::acl_app_permissions(), embedded::acl_opener_permissions(),
                    embedded::acl_main_capability(), shell::site_host());
}

Result<std::vector<const Grant*>> PermissionAuthority::check(std::string_view command, std::string_view window_label,
                                                             std::string_view webview_label,
                                                             std::string_view page_url) const {
  auto url = support::url_parse(page_url);
  // Local: a page our framework serves from the embedded assets.
  const bool local = url && url->scheme() == shell::kFrameworkScheme && url->hostname() == shell::kFrameworkPagesHost;
  auto passes = [&](const Grant& g) {
    // Local grants apply only to local pages, and remote grants only to pages whose URL matches
    // the grant's pattern.
    if (local != (g.origin == Grant::Origin::Local)) return false;
    if (!local && !(url && g.url && g.url->test(*url))) return false;
    // Passing needs only one match: any webview pattern against the webview label, or any window
    // pattern against the window label.
    for (const auto& w : g.webviews)
      if (label_glob_match(w, webview_label)) return true;
    for (const auto& w : g.windows)
      if (label_glob_match(w, window_label)) return true;
    return false;
  };
  const std::string name(command);
  // A deny grant that passes wins even when an allow grant would also pass.
  if (auto d = denied_.find(name); d != denied_.end())
    for (const auto& g : d->second)
      if (passes(g)) return fail(refusal(command));
  std::vector<const Grant*> out;
  if (auto a = allowed_.find(name); a != allowed_.end())
    for (const auto& g : a->second)
      if (passes(g)) out.push_back(&g);
  // Having no passing allow grant gives the same text as a deny, so the caller cannot tell the two
  // apart.
  if (out.empty()) return fail(refusal(command));
  // The pointers point into allowed_ and stay valid only while this authority exists.
  return out;
}

const Result<PermissionAuthority>& permission_authority() {
  // Built on the first call, with a thread-safe function-local static initialisation. A failed
  // build is cached as well and never retried.
  static const Result<PermissionAuthority> authority = PermissionAuthority::build();
  return authority;
}

Result<void> check_command_permission(std::string_view command, std::string_view window_label,
                                      std::string_view webview_label, std::string_view page_url) {
  const auto& a = permission_authority();
  // While the tables failed to build, every command is refused with the ordinary ACL text.
  if (!a) return fail(refusal(command));
  auto r = a->check(command, window_label, webview_label, page_url);
  if (!r) return tl::unexpected(r.error());
  return ok();
}

}  // namespace tarvel::context
