#include "lib/modules/shortcut.h"

#include <cstdint>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/launcher.h"
#include "platform/utf8_path.h"
#include "support/ico.h"
#include "support/lnk.h"
#include "support/png.h"
#include "support/utf8.h"

namespace tarvel::modules {
namespace {

// The shortcut folder below the roaming folder, and the file's extension, by platform.
#ifdef _WIN32
constexpr const char* kShortcutFolder[] = {"Microsoft", "Windows", "Start Menu", "Programs", "Tarvel"};
constexpr const char* kShortcutExt = ".lnk";
#else
constexpr const char* kShortcutFolder[] = {"applications", "Tarvel"};
constexpr const char* kShortcutExt = ".desktop";
#endif

}  // namespace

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
  const bool windows = rules == NameRules::windows;
  for (char& c : file) {
    // A path cannot hold a zero byte (it would cut the name short); Windows takes no control character.
    if (c == '\0' || (windows && static_cast<unsigned char>(c) < 0x20)) c = '-';
  }
  const bool unkept = windows ? is_windows_device_name(file) : file.empty() || file.front() == '.';
  if (unkept) file.insert(0, "_");
  return file;
}

Result<std::string> shortcut_path(std::string_view module_name) {
  auto base = platform::appdata_folder();
  if (!base) return fail("no APPDATA");
  std::filesystem::path path = std::move(*base);
  for (const char* part : kShortcutFolder) path /= part;
  return platform::path_utf8(path / platform::utf8_path(shortcut_file_stem(module_name) + kShortcutExt));
}

Result<void> write_shell_link(const std::string& path, const std::string& program, const Installed& record,
                              const std::string& icon_path) {
  auto info = platform::file_info(platform::utf8_path(program));
  if (!info) return fail(info.error());
  support::ShellLink link = support::shell_link_to_program(program);
  link.file_size = static_cast<std::uint32_t>(info->size);
  link.arguments = "--module " + record.id;
  link.icon_location = icon_path;
  link.name = record.name;
  auto bytes = support::shell_link_bytes(link);
  if (!bytes) return fail(bytes.error());
  return platform::write_file(platform::utf8_path(path), *bytes, 0644);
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
  if (auto r = platform::write_file(platform::utf8_path(ico_path), *ico, 0644); !r) return fail(r.error());
  auto program = platform::program_path();
  if (!program) return fail(program.error());
  auto path = shortcut_path(record.name);
  if (!path) return fail(path.error());
  if (auto r = platform::create_folders(platform::utf8_path(*path).parent_path()); !r) return fail(r.error());
#ifdef _WIN32
  if (auto r = write_shell_link(*path, platform::path_utf8(*program), record, ico_path); !r) return fail(r.error());
#else
  platform::Launcher launcher;
  launcher.name = record.name;
  launcher.program = platform::path_utf8(*program);
  launcher.arguments = {"--module", record.id};
  // Desktops read PNG icons everywhere; ICO only with an extra loader.
  launcher.icon = platform::utf8_path_join(module_folder, "icon-192.png");
  if (auto r = platform::write_launcher(*path, launcher); !r) return fail(r.error());
#endif
  return record.name + " is in the Start menu, under Tarvel.";
}

}  // namespace tarvel::modules
