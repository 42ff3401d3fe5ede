#include "lib/modules/games.h"

#include "lib/modules/address.h"
#include "lib/modules/module_lock.h"
#include "lib/modules/registry.h"
#include "lib/shell/window_opener.h"
#include "platform/os/files.h"
#include "platform/os/system.h"
#include "platform/os/folders.h"
#include "platform/process.h"
#include "platform/os/utf8_path.h"
#include "support/http.h"

namespace tarvel::modules {
namespace {
constexpr unsigned kLaunchPackTimeout = 8;
constexpr std::string_view kEngineStem = "godot-sandbox";
}  // namespace

Result<bool> refresh_pack(Installed& record, unsigned timeout_seconds) {
  if (record.token_error) return fail(*record.token_error);
  auto folder = module_folder(record.id);
  if (!folder) return fail(folder.error());
  const auto pack = platform::utf8_path(*folder, "game.pck");
  std::optional<std::string> if_none_match;
  if (!record.packVersion.empty() && platform::exists(pack)) if_none_match = record.packVersion;
  // The pack goes to game.pck.new as it arrives; only a whole one takes game.pck's place, and
  // one that is not taken is not left behind.
  const auto fresh = platform::utf8_path(*folder, "game.pck.new");
  auto refused = [&fresh](const std::string& text) -> Result<bool> {
    (void)platform::remove_file(fresh);
    return fail(text);
  };
  // A pack that the running game holds open cannot be replaced (on Windows): not worth
  // fetching whole now. A later launch, after the game has ended, takes the new one.
  if (auto r = platform::check_replaceable(pack); !r) return fail("the pack is in use: " + r.error());
  auto got = fetch_module_address_to_file(record.site + "/api/device/pack", record.token, if_none_match,
                                          timeout_seconds, fresh, FileFrom::FirstByte);
  if (!got) return refused(got.error());
  if (got->status == 304) return false;
  if (got->length == 0) return fail("the pack came back empty");
  // The fetch cuts a longer body at its limit; a cut pack is a broken game.
  if (got->cut) return refused("the pack came back larger than 1 GiB");
  if (auto r = platform::rename_file(fresh, pack); !r) return refused(r.error());
  record.packVersion = got->etag.value_or("");
  return true;
}

std::optional<std::string> first_existing_path(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates)
    if (platform::exists(platform::utf8_path(c))) return c;
  return std::nullopt;
}

std::string module_window_label(std::string_view id) {
  std::string label = "m-" + std::string(id);
  for (std::size_t i = 2; i < label.size(); ++i)
    if (label[i] == '.') label[i] = '_';
  return label;
}

Result<void> launch_game(std::string_view id) {
  auto record = read_module(id);
  if (!record) return fail(record.error());
  // The game needs its token; without it there is nothing to start.
  if (record->token_error) return fail(*record->token_error);
  {
    // A refresh already running for this module (an installation, another launch) is not
    // waited for: the game starts with the pack on disk, as after a failed refresh.
    auto lock = try_lock_module(id);
    if (lock && lock->held()) {
      if (auto fresh = read_module(id)) record = std::move(fresh);
      if (auto changed = refresh_pack(*record, kLaunchPackTimeout); changed && *changed) (void)write_module(*record);
    }
  }
  auto folder = module_folder(id);
  if (!folder) return fail(folder.error());
  auto site = parse_module_address(record->site);
  if (!site || site->host.empty()) return fail("no site");
  // The engine reads the address by rules of its own (as the HTTP client does): it gets the
  // serialised form, which names the host that the installation checked.
  auto url = parse_module_address(record->url);
  if (!url) return fail("a bad address");
  auto program_folder = platform::program_folder();
  if (!program_folder) return fail(program_folder.error());
  auto engine = first_existing_path({platform::path_utf8(*program_folder / "engine" / platform::program_file_name(kEngineStem))});
  if (!engine) return fail("the game engine is missing from this install");

  platform::ProcessSpec spec;
  spec.program = *engine;
  const std::string save = platform::utf8_path_join(*folder, "save");
  spec.args = {"--main-pack", platform::utf8_path_join(*folder, "game.pck"), "--tarvel-user-dir", save,
               "--tarvel-allow-host", site->host};
  spec.env = {{"TARVEL_URL", url->href}, {"TARVEL_TOKEN", record->token}};
  spec.work_folder = save;
  if (auto r = platform::spawn_process(spec); !r) return fail("the game did not start: " + r.error());
  return ok();
}

Result<void> start_module(const platform::AppHandle& app, std::string_view id) {
  auto record = read_module(id);
  if (!record) return fail(record.error());
  if (record->kind == "game") return launch_game(id);
  auto start = parse_module_address(record->start);
  if (!start) return fail("a bad address");
  return shell::open_or_focus_window(app, module_window_label(record->id), start->href, record->name);
}

Result<void> open_module(const platform::AppHandle& app, std::string_view id) { return start_module(app, id); }

}  // namespace tarvel::modules
