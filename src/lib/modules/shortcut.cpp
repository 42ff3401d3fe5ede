#include "lib/modules/shortcut.h"

#include <cstdint>

#include "platform/os/files.h"
#include "platform/os/folders.h"
#include "platform/launcher.h"
#include "platform/os/utf8_path.h"
#include "support/ico.h"
#include "support/png.h"
#include "support/utf8.h"

namespace tarvel::modules {

std::string sanitize_shortcut_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|')
      c = '-';
  return out;
}

std::string trim_text(std::string_view text) { return std::string(support::trim_unicode_space(text)); }

std::string shortcut_file_stem(std::string_view module_name, NameRules rules) {
  std::string file = trim_text(sanitize_shortcut_name(module_name));
  const bool windows = rules == NameRules::Windows;
  for (char& c : file) {
    // A path cannot hold a zero byte (it would cut the name short); Windows takes no control character.
    if (c == '\0' || (windows && static_cast<unsigned char>(c) < 0x20)) c = '-';
  }
  const bool unkept = windows ? is_windows_device_name(file) : file.empty() || file.front() == '.';
  if (unkept) file.insert(0, "_");
  return file;
}

Result<std::string> shortcut_path(std::string_view module_name) {
  auto base = platform::environment_data_home();
  if (!base) return fail("no APPDATA");
  std::filesystem::path path = std::move(*base);
  const platform::LauncherPlace place = platform::launcher_place();
  for (const auto& part : place.folders) path /= platform::utf8_path(part);
  return platform::path_utf8(path / platform::utf8_path(shortcut_file_stem(module_name) + place.extension));
}

Result<std::string> make_shortcut(const Installed& record, const std::string& module_folder) {
  // Decoded from the file as the decoder asks: the icon's body may run on past the image, up
  // to the fetch's cut, and only the image is held.
  auto png = platform::File::open_read(platform::utf8_path(module_folder, "icon-192.png"));
  if (!png) return fail(png.error());
  auto image = support::png_decode_rgba([&png](void* buffer, std::size_t n) { return png->read_some(buffer, n); });
  if (!image) return fail(image.error());
  auto ico = support::ico_one_image(*image);
  if (!ico) return fail(ico.error());
  const std::string ico_path = platform::utf8_path_join(module_folder, "icon.ico");
  // Replaced by a rename, never written through a link planted under its name.
  if (auto r = platform::write_file_atomically(platform::utf8_path(ico_path), *ico, {.permissions = 0644}); !r)
    return fail(r.error());
  auto program = platform::program_path();
  if (!program) return fail(program.error());
  auto path = shortcut_path(record.name);
  if (!path) return fail(path.error());
  if (auto r = platform::create_folders(platform::utf8_path(*path).parent_path()); !r) return fail(r.error());
  platform::Launcher launcher;
  launcher.name = record.name;
  launcher.program = platform::path_utf8(*program);
  launcher.arguments = {"--module", record.id};
  launcher.icon_png = platform::utf8_path_join(module_folder, "icon-192.png");
  launcher.icon_ico = ico_path;
  if (auto r = platform::write_launcher(*path, launcher); !r) return fail(r.error());
  return record.name + " is in the Start menu, under Tarvel.";
}

}  // namespace tarvel::modules
