/*
 * Builds the bytes of a Windows shell link in memory. shell_link_bytes converts the target to
 * UTF-16 and asks item_id_list for an item list of the drive path. It then writes the fixed
 * header, with a flag bit for each part that is present, and appends the ID list, the link_info
 * block and the counted strings, in the order of its fields table. Each text is checked as UTF-8
 * before it is converted, and any failure returns a one-line text instead of bytes.
 * shell_link_to_program fills a ShellLink from a program path for this writer.
 */
#include "support/lnk.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "support/utf8.h"

namespace tarvel::support {
namespace {

// Little-endian, as every number in the format; only the low 16 bits of v are written.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Decodes by the lead byte's mask and splits code points from U+10000 up into a surrogate pair:
// U+1F600 leaves 0xF600 after the subtraction, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 =
// 0xDE00.
Result<std::u16string> utf16(std::string_view s) {
  // Overlong forms, surrogates and values past U+10FFFF would decode to other characters.
  if (!is_utf8(s)) return fail("a shortcut text is not UTF-8");
  std::u16string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    int len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xe0) == 0xc0) { cp = c & 0x1f; len = 2; }
    else if ((c & 0xf0) == 0xe0) { cp = c & 0x0f; len = 3; }
    else if ((c & 0xf8) == 0xf0) { cp = c & 0x07; len = 4; }
    else return fail("a shortcut text is not UTF-8");
    // A sequence cut off by the end of the text is refused before its continuation bytes are read.
    if (i + len > s.size()) return fail("a shortcut text is not UTF-8");
    for (int k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return fail("a shortcut text is not UTF-8");
      cp = (cp << 6) | (d & 0x3f);
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Strings in the counted string section pass terminate as false, because their length comes before
// them.
void put_utf16(std::string& out, const std::u16string& s, bool terminate) {
  for (char16_t c : s) put16(out, c);
  if (terminate) put16(out, 0);
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The ANSI form of a path: non-ASCII characters become '?'.
std::string ansi(const std::u16string& s) {
  std::string out;
  // A surrogate pair gives a single '?': its first half is at least 0x80 and its second half is
  // dropped.
  for (char16_t c : s) {
    if (c >= 0xdc00 && c < 0xe000) continue;  // second half of a pair
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

constexpr unsigned char kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr unsigned char kMyComputer[16] = {0xe0, 0x4f, 0xd0, 0x20, 0xea, 0x3a, 0x69, 0x10,
                                           0xa2, 0xd8, 0x08, 0x00, 0x2b, 0x30, 0x30, 0x9d};

// Bits of the header's flags word; shell_link_bytes sets each one only when its part is written.
constexpr std::uint32_t kHasTargetIdList = 0x1;
constexpr std::uint32_t kHasLinkInfo = 0x2;
constexpr std::uint32_t kHasName = 0x4;
constexpr std::uint32_t kHasRelativePath = 0x8;
constexpr std::uint32_t kHasWorkingDir = 0x10;
constexpr std::uint32_t kHasArguments = 0x20;
constexpr std::uint32_t kHasIconLocation = 0x40;
constexpr std::uint32_t kIsUnicode = 0x80;

// "C:\a\b.exe" -> drive "C:\" and components; false when it is not a drive path.
bool split_drive_path(std::string_view path, std::string& drive, std::vector<std::string>& parts) {
  // Only a path starting with a letter, a colon and a backslash qualifies; UNC and relative paths
  // give no ID list.
  if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return false;
  char d = path[0];
  if (!((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z'))) return false;
  drive = std::string(path.substr(0, 3));
  std::size_t i = 3;
  while (i < path.size()) {
    std::size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    // Empty components from doubled or trailing backslashes are skipped: "C:\a\\b\" gives a and b.
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  // A bare "C:\" has no components, so it counts as not a drive path.
  return !parts.empty();
}

Result<std::string> item_id_list(std::string_view target, std::uint32_t file_size) {
  std::string drive;
  std::vector<std::string> parts;
  // An empty result is not a failure: the caller then leaves out the ID list and its flag.
  if (!split_drive_path(target, drive, parts)) return std::string();
  std::string items;
  // The computer folder.
  put16(items, 0x14);
  items.push_back(0x1f);
  items.push_back(0x50);
  items.append(reinterpret_cast<const char*>(kMyComputer), 16);
  // The volume: "C:\" padded to 22 bytes.
  put16(items, 0x19);
  items.push_back(0x2f);
  std::string vol = drive;
  // "C:\" is 3 bytes, so 19 zero bytes follow it.
  vol.resize(22, '\0');
  items += vol;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    bool last = k + 1 == parts.size();
    std::string item;
    bool unicode = !is_ascii(parts[k]);
    // The last component gets 0x32 and the others 0x31, with 0x04 added when the name needs
    // UTF-16.
    unsigned char type = (last ? 0x32 : 0x31) | (unicode ? 0x04 : 0x00);
    item.push_back(static_cast<char>(type));
    item.push_back(0);
    put32(item, last ? file_size : 0);
    put32(item, 0);  // modification time unknown
    // These are the archive and directory attribute values, matching a file at the end and folders
    // before it.
    put16(item, last ? 0x20 : 0x10);
    if (unicode) {
      auto w = utf16(parts[k]);
      if (!w) return fail(w.error());
      put_utf16(item, *w, true);
    } else {
      item += parts[k];
      item.push_back('\0');
      // Keeps an ASCII name's item at an even length.
      if (item.size() % 2) item.push_back('\0');
    }
    if (item.size() + 2 > 0xffff) return fail("the shortcut's target path is too long");
    // An item's size counts its own 2-byte size field.
    put16(items, static_cast<std::uint32_t>(item.size() + 2));
    items += item;
  }
  put16(items, 0);  // terminal item
  // The whole list, with its terminal item, must also fit the 16-bit size written in front of it.
  if (items.size() > 0xffff) return fail("the shortcut's target path is too long");
  std::string out;
  put16(out, static_cast<std::uint32_t>(items.size()));
  return out + items;
}

std::string link_info(const std::u16string& path) {
  // Nine 32-bit fields, so every offset below is counted from the start of the block. The volume
  // block sits at 0x24 and is 17 bytes, so the ANSI path starts at 0x35.
  constexpr std::uint32_t kHeader = 0x24;
  std::string volume;
  put32(volume, 0x11);  // VolumeIDSize
  put32(volume, 3);     // DRIVE_FIXED
  put32(volume, 0);     // serial number unknown
  put32(volume, 0x10);  // label offset
  volume.push_back('\0');
  std::string base = ansi(path);
  base.push_back('\0');
  std::string body;
  std::uint32_t volume_at = kHeader;
  body += volume;
  std::uint32_t base_at = kHeader + static_cast<std::uint32_t>(body.size());
  body += base;
  std::uint32_t suffix_at = kHeader + static_cast<std::uint32_t>(body.size());
  body.push_back('\0');
  // Aligns the UTF-16 copy of the path to an even offset within the block.
  if ((kHeader + body.size()) % 2) body.push_back('\0');
  std::uint32_t base_w_at = kHeader + static_cast<std::uint32_t>(body.size());
  put_utf16(body, path, true);
  std::uint32_t suffix_w_at = kHeader + static_cast<std::uint32_t>(body.size());
  put16(body, 0);
  std::string out;
  put32(out, kHeader + static_cast<std::uint32_t>(body.size()));
  put32(out, kHeader);
  put32(out, 1);  // VolumeIDAndLocalBasePath
  put32(out, volume_at);
  put32(out, base_at);
  put32(out, 0);  // no network part
  put32(out, suffix_at);
  put32(out, base_w_at);
  put32(out, suffix_w_at);
  return out + body;
}

}  // namespace

// "C:\tarvel.exe" gives working folder "C:" extended to "C:\" and relative path "./tarvel.exe".
// With no separator at all the working folder stays empty and is not written.
ShellLink shell_link_to_program(const std::string& windows_path) {
  ShellLink link;
  link.target = windows_path;
  auto slash = windows_path.find_last_of("\\/");
  std::string file = slash == std::string::npos ? windows_path : windows_path.substr(slash + 1);
  link.relative_path = "./" + file;
  if (slash != std::string::npos) {
    link.working_dir = windows_path.substr(0, slash);
    if (link.working_dir.size() == 2 && link.working_dir[1] == ':') link.working_dir += '\\';
  }
  return link;
}

Result<std::string> shell_link_bytes(const ShellLink& link) {
  struct Field {
    const std::string* text;
    std::uint32_t flag;
    const char* what;
  };
  const Field fields[] = {
      {&link.name, kHasName, "name"},
      {&link.relative_path, kHasRelativePath, "relative path"},
      {&link.working_dir, kHasWorkingDir, "working folder"},
      {&link.arguments, kHasArguments, "arguments"},
      {&link.icon_location, kHasIconLocation, "icon location"},
  };
  // The target is checked as UTF-8 here even when it is not a drive path and no ID list is made.
  auto target_w = utf16(link.target);
  if (!target_w) return fail(target_w.error());
  auto ids = item_id_list(link.target, link.file_size);
  if (!ids) return fail(ids.error());

  std::uint32_t flags = kIsUnicode;
  if (!ids->empty()) flags |= kHasTargetIdList;
  if (!link.target.empty()) flags |= kHasLinkInfo;
  std::string strings;
  for (const auto& f : fields) {
    if (f.text->empty()) continue;
    auto w = utf16(*f.text);
    if (!w) return fail(w.error());
    // The limit is in UTF-16 units, which is the unit the count prefix uses.
    if (w->size() > 0xffff) return fail(std::string("the shortcut's ") + f.what + " is too long");
    flags |= f.flag;
    put16(strings, static_cast<std::uint32_t>(w->size()));
    put_utf16(strings, *w, false);
  }

  std::string out;
  // The header's own size, 76 bytes, as the format's first field.
  put32(out, 0x4c);
  out.append(reinterpret_cast<const char*>(kLinkClsid), 16);
  put32(out, flags);
  put32(out, link.file_attributes);
  for (int i = 0; i < 3; ++i) {  // creation, access, write times: unknown
    put32(out, 0);
    put32(out, 0);
  }
  put32(out, link.file_size);
  // A negative icon index is written as its two's-complement bit pattern.
  put32(out, static_cast<std::uint32_t>(link.icon_index));
  put32(out, 1);  // SW_SHOWNORMAL
  put16(out, 0);  // no hot key
  put16(out, 0);
  put32(out, 0);
  put32(out, 0);
  out += *ids;
  // Any non-empty target gets a link_info block, even one that is not a drive path.
  if (flags & kHasLinkInfo) out += link_info(*target_w);
  out += strings;
  // Four zero bytes end the file, since no extra data blocks follow.
  put32(out, 0);  // terminal block
  return out;
}

}  // namespace tarvel::support
