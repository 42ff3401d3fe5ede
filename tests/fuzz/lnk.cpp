// The shell-link writer on texts from outside (a module's name and icon path, folders).
//
// Input: the texts target, name, relative path, working folder, arguments and icon location,
// separated by NUL bytes; "P" first instead makes the link to a program at the first text
// with the second as its icon location. The bytes written are read back by a reader written
// here from the file format; every text comes back as its UTF-16 form. A refusal happens only
// for a text that is not UTF-8 or that is too long.
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "support/lnk.h"
#include "support/utf8.h"

using namespace tarvel;

namespace {

std::uint32_t u16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
std::uint32_t u32(std::string_view b, std::size_t at) { return u16(b, at) | u16(b, at + 2) << 16; }

// Well-formed UTF-8 to UTF-16.
std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (int k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += n;
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

void check_lnk(std::string_view b, const support::ShellLink& link) {
  static constexpr unsigned char kClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                               0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  FUZZ_CHECK(b.size() >= 0x4c && u32(b, 0) == 0x4c);
  FUZZ_CHECK(b.substr(4, 16) == std::string_view(reinterpret_cast<const char*>(kClsid), 16));
  const std::uint32_t flags = u32(b, 20);
  FUZZ_CHECK(flags & 0x80);  // IsUnicode
  FUZZ_CHECK(u32(b, 0x18) == link.file_attributes && u32(b, 0x34) == link.file_size);
  FUZZ_CHECK(static_cast<std::int32_t>(u32(b, 0x38)) == link.icon_index);
  std::size_t at = 0x4c;
  if (flags & 0x1) {  // LinkTargetIDList: ItemIDs, then a terminal 0
    FUZZ_CHECK(at + 2 <= b.size());
    const std::size_t end = at + 2 + u16(b, at);
    FUZZ_CHECK(end <= b.size());
    at += 2;
    for (;;) {
      FUZZ_CHECK(at + 2 <= end);
      const std::uint32_t n = u16(b, at);
      if (n == 0) {
        at += 2;
        break;
      }
      FUZZ_CHECK(n >= 2 && at + n <= end);
      at += n;
    }
    FUZZ_CHECK(at == end);
  }
  if (flags & 0x2) {  // LinkInfo: its size counts itself; every offset inside it
    FUZZ_CHECK(at + 0x1c <= b.size());
    const std::uint32_t size = u32(b, at), header = u32(b, at + 4);
    FUZZ_CHECK(size >= header && header >= 0x1c && at + size <= b.size());
    std::string_view info = b.substr(at, size);
    auto terminated = [&](std::uint32_t off, bool wide) {
      FUZZ_CHECK(off >= header && off < size);
      for (std::size_t i = off; wide ? i + 1 < size : i < size; i += wide ? 2 : 1)
        if (wide ? u16(info, i) == 0 : info[i] == 0) return;
      FUZZ_CHECK(false, "text without its end");
    };
    if (u32(info, 8) & 1) {
      const std::uint32_t vol = u32(info, 12);
      FUZZ_CHECK(vol >= header && vol + 0x10 <= size && u32(info, vol) >= 0x10 && vol + u32(info, vol) <= size);
      terminated(u32(info, 16), false);
    }
    terminated(u32(info, 24), false);
    if (header >= 0x24) {
      if (u32(info, 8) & 1) terminated(u32(info, 28), true);
      terminated(u32(info, 32), true);
    }
    at += size;
  }
  const std::string* texts[] = {&link.name, &link.relative_path, &link.working_dir, &link.arguments,
                                &link.icon_location};
  for (int i = 0; i < 5; ++i) {
    const bool present = flags & (0x4u << i);
    FUZZ_CHECK(present == !texts[i]->empty());
    if (!present) continue;
    FUZZ_CHECK(at + 2 <= b.size());
    const std::size_t n = u16(b, at);
    at += 2;
    FUZZ_CHECK(at + 2 * n <= b.size());
    std::u16string got;
    for (std::size_t k = 0; k < n; ++k) got.push_back(static_cast<char16_t>(u16(b, at + 2 * k)));
    at += 2 * n;
    FUZZ_CHECK(got == to_utf16(*texts[i]));
  }
  for (;;) {  // ExtraData blocks, then the terminal block
    FUZZ_CHECK(at + 4 <= b.size());
    const std::uint32_t n = u32(b, at);
    if (n < 4) {
      at += 4;
      break;
    }
    FUZZ_CHECK(at + n <= b.size());
    at += n;
  }
  FUZZ_CHECK(at == b.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view in = fuzz::as_text(data, size);
  const bool program = in.starts_with('P');
  if (program) in.remove_prefix(1);
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t nul = in.find('\0', start);
    parts.emplace_back(in.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  parts.resize(6);
  support::ShellLink link;
  if (program) {
    link = support::shell_link_to_program(parts[0]);
    link.icon_location = parts[1];
  } else {
    link.target = parts[0];
    link.name = parts[1];
    link.relative_path = parts[2];
    link.working_dir = parts[3];
    link.arguments = parts[4];
    link.icon_location = parts[5];
  }
  link.icon_index = static_cast<std::int32_t>(size % 7) - 3;

  auto bytes = support::shell_link_bytes(link);
  bool all_utf8 = true;
  for (const std::string* t : {&link.target, &link.name, &link.relative_path, &link.working_dir, &link.arguments,
                               &link.icon_location})
    all_utf8 = all_utf8 && support::is_utf8(*t);
  if (!bytes) {
    FUZZ_CHECK(bytes.error().find('\n') == std::string::npos, bytes.error());
    FUZZ_CHECK(!all_utf8 || bytes.error().find("too long") != std::string::npos, bytes.error());
    return 0;
  }
  FUZZ_CHECK(all_utf8, "written from a text that is not UTF-8");
  check_lnk(*bytes, link);
  return 0;
}
