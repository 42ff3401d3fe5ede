#include "lib/modules/install.h"

#include "lib/modules/address.h"
#include "lib/modules/games.h"
#include "lib/modules/module_lock.h"
#include "lib/modules/registry.h"
#include "lib/modules/shortcut.h"
#include "lib/shell/site.h"
#include "platform/os/files.h"
#include "platform/os/utf8_path.h"
#include "support/build_config.h"
#include "support/http.h"

namespace tarvel::modules {
namespace {
constexpr unsigned kIconTimeout = 30;
constexpr unsigned kPackTimeout = 600;

// The icon is written as it arrives, whatever its length (up to the fetch's cut), to a fresh
// "<name>.new" that takes the icon's place when whole: a link under either name is replaced,
// never written through, and an icon that breaks off leaves the one there untouched.
Result<void> fetch_to_file(const std::string& address, const std::filesystem::path& path) {
  std::filesystem::path fresh = path;
  fresh += ".new";
  auto got = fetch_module_address_to_file(address, std::nullopt, std::nullopt, kIconTimeout, fresh, FileFrom::Head);
  auto r = got ? platform::rename_file(fresh, path) : fail(got.error());
  if (!r) (void)platform::remove_file(fresh);
  return r;
}
}  // namespace

std::string icon_192_address(std::string_view icon) {
  constexpr std::string_view from = "icon-512.png", to = "icon-192.png";
  std::string out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = icon.find(from, i);
    if (j == std::string_view::npos) break;
    out.append(icon.substr(i, j - i));
    out.append(to);
    i = j + from.size();
  }
  out.append(icon.substr(i));
  return out;
}

Result<void> check_install_addresses(const InstallRequest& request) {
  const bool http_allowed = SITE.substr(0, 7) == "http://";
  for (const std::string* text : {&request.site, &request.url, &request.start, &request.icon}) {
    auto address = parse_module_address(*text);
    if (!address) return fail("not an address: " + *text);
    bool scheme_ok = address->scheme == "https" || (http_allowed && address->scheme == "http");
    if (!scheme_ok || address->host.empty() || !shell::is_site_host(address->host)) return fail(*text + " is not Tarvel's");
  }
  return ok();
}

Result<Outcome> install_from_request(InstallRequest request) {
  if (auto r = check_install_addresses(request); !r) return fail(r.error());
  auto folder = module_folder(request.id);
  if (!folder) return fail(folder.error());
  // One installation or pack refresh of a module at a time, across processes.
  auto lock = lock_module(request.id);
  if (!lock) return fail(lock.error());
  // A failed installation leaves no lock file behind (one in use stays): let go, then remove.
  struct KeepOnSuccess {
    ModuleLock& lock;
    const std::string& id;
    bool installed = false;
    ~KeepOnSuccess() {
      if (installed) return;
      lock = ModuleLock();
      remove_module_lock(id);
    }
  } lock_file{*lock, request.id};
  // Windows finds this folder by any case of the id: never write over another module's.
  if (auto held = read_folder_record(request.id); held && is_other_spelling(request.id, held->id))
    return fail(request.id + " differs only in case from the installed module " + held->id);

  const auto save = platform::utf8_path(*folder, "save");
  if (auto r = platform::create_folders(save); !r) return fail(r.error());
  // An uninstall meanwhile takes the folder away under the steps below; say so, rather than
  // pass on the "no such file" that it leads to.
  auto failed = [&save](const std::string& text) -> Result<Outcome> {
    if (!platform::exists(save)) return fail("the module was removed while it was being installed");
    return fail(text);
  };
  if (auto r = fetch_to_file(request.icon, platform::utf8_path(*folder, "icon.png")); !r) return failed(r.error());
  if (auto r = fetch_to_file(icon_192_address(request.icon), platform::utf8_path(*folder, "icon-192.png")); !r) return failed(r.error());

  Installed record;
  record.id = request.id;
  record.name = request.name;
  record.kind = request.kind == "game" && request.pack ? "game" : "app";
  record.version = request.version;
  record.site = request.site;
  record.url = request.url;
  record.start = request.start;
  record.token = request.token;
  if (record.kind == "game") {
    if (auto r = refresh_pack(record, kPackTimeout); !r) return failed(r.error());
  }
  if (auto r = write_module(record); !r) return failed(r.error());
  auto text = make_shortcut(record, *folder);
  if (!text) return failed(text.error());
  lock_file.installed = true;
  return Outcome{"Installed. " + *text, true};
}

Result<Outcome> install_module_job(InstallRequest request) { return install_from_request(std::move(request)); }

}  // namespace tarvel::modules
