// The building blocks under the modules: token protection, icons, launcher, names, ids, lock.
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/modules/install.h"
#include "lib/modules/module_lock.h"
#include "lib/modules/registry.h"
#include "lib/modules/shortcut.h"
#include "platform/data_protection.h"
#include "platform/launcher.h"
#ifndef _WIN32
#include "platform/posix/desktop_entry.h"
#endif
#include "support/ico.h"
#include "support/png.h"
#include "test_util.h"

namespace tarvel {
namespace {

TEST(DataProtection, RoundTripsAndKeepsTheKeyPrivate) {
  test::TempHome home;
  // An empty token, a short one, 5000 bytes and a UTF-8 one: each sealed form must be recognised
  // as protected, must not contain the plain text and must open back to it.
  for (std::string plain : {std::string(), std::string("tok-123"), std::string(5000, 'x'), std::string("caf\xc3\xa9")}) {
    auto sealed = platform::protect_token(plain);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(platform::is_protected_token(*sealed));
    if (!plain.empty()) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    EXPECT_EQ(platform::unprotect_token(*sealed).value(), plain);
  }
  // Two protections of one token differ (fresh nonce) and share one key file.
  EXPECT_NE(platform::protect_token("a").value(), platform::protect_token("a").value());
#ifndef _WIN32  // the system keeps the key on Windows
  // On POSIX the key is a 32-byte file named after the data folder plus .key, readable and
  // writable by its owner alone.
  const std::filesystem::path key = home.data().string() + ".key";
  ASSERT_TRUE(std::filesystem::is_regular_file(key));
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
#endif
}

TEST(DataProtection, PlainTokensReadAndForeignOnesFail) {
  test::TempHome home;
  // Text without the protected prefix comes back as it stands.
  EXPECT_EQ(platform::unprotect_token("plain-token").value(), "plain-token");
  auto sealed = platform::protect_token("secret").value();
  // Another user's key, or a damaged text, cannot open it.
#ifdef _WIN32
  // No key of another user to hand: a changed byte in the sealed blob.
  std::string damaged = sealed;
  // Swaps the byte between 'A' and 'B' so it always changes, whatever it held.
  char& c = damaged[damaged.size() - 8];
  c = c == 'A' ? 'B' : 'A';
  EXPECT_EQ(platform::unprotect_token(damaged).error(), "the module's token cannot be unprotected for this user");
#else
  // Replacing the key with 32 other bytes leaves the earlier sealed text unopenable, as another
  // user's key would.
  test::write_all(home.data().string() + ".key", std::string(32, 'k'));
  EXPECT_EQ(platform::unprotect_token(sealed).error(), "the module's token cannot be unprotected for this user");
#endif
  // The prefix followed by text that is no sealed body fails as well.
  EXPECT_FALSE(platform::unprotect_token(std::string(platform::kProtectedPrefix) + "!!").has_value());
}

// Pixel i is (low byte of i, next byte of i, 7, alpha), so pixel 258 = 0x102 is (2, 1, 7, alpha).
support::RgbaImage image(std::uint32_t w, std::uint32_t h, unsigned char alpha) {
  support::RgbaImage img;
  img.width = w;
  img.height = h;
  for (std::uint32_t i = 0; i < w * h; ++i) img.pixels += std::string{char(i), char(i >> 8), 7, char(alpha)};
  return img;
}

TEST(Icon, PngFormForLargeOrPartlyTransparentImagesElseBitmap) {
  struct Case {
    std::uint32_t w, h;
    unsigned char alpha;
    bool png;
  } cases[] = {{192, 192, 255, true}, {64, 64, 255, false}, {64, 65, 255, true},
               {16, 16, 128, true},   {16, 16, 0, false},   {256, 256, 255, true},
               {512, 512, 255, true}, {300, 1, 255, true},  {1, 257, 0, true}};
  for (const auto& c : cases) {
    // PNG is expected when either side is over 64 or when alpha is 128; a 64 × 64 or 16 × 16 image
    // with alpha all 255 or all 0 stays a bitmap.
    auto img = image(c.w, c.h, c.alpha);
    auto ico = support::ico_one_image(img);
    ASSERT_TRUE(ico) << ico.error();
    ASSERT_GE(ico->size(), 22u + 8);
    // One-image ICO header: reserved 0, type 1, count 1; the directory entry holds width and
    // height in one byte each, with 0 standing for 256 or more.
    EXPECT_EQ(ico->substr(0, 6), std::string("\0\0\1\0\1\0", 6));
    EXPECT_EQ(static_cast<unsigned char>((*ico)[6]), c.w >= 256 ? 0 : c.w);
    EXPECT_EQ(static_cast<unsigned char>((*ico)[7]), c.h >= 256 ? 0 : c.h);
    // Image data starts at 22: the 6-byte header plus one 16-byte directory entry.
    std::string data = ico->substr(22);
    EXPECT_EQ(data.substr(0, 4) == "\x89PNG", c.png) << c.w << "x" << c.h;
    if (c.png) {
      auto back = support::png_decode_rgba(data);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->pixels, img.pixels);
    } else {
      // Bitmap form: a 40-byte header, 4 bytes per pixel, then a 1-bit mask with rows padded to 32
      // bits; for 16 wide, (16 + 31) / 32 * 4 = 4 bytes per mask row.
      std::size_t mask_row = ((c.w + 31) / 32) * 4;
      EXPECT_EQ(data.size(), 40 + c.w * c.h * 4 + mask_row * c.h);
      // First stored row is the bottom one, in B G R A order.
      std::size_t bottom = (c.h - 1) * c.w * 4;
      EXPECT_EQ(data.substr(40, 4), (std::string{img.pixels[bottom + 2], img.pixels[bottom + 1], img.pixels[bottom],
                                                 img.pixels[bottom + 3]}));
      // The mask's first byte is all ones for a fully clear image and all zeros for an opaque one.
      EXPECT_EQ(static_cast<unsigned char>(data[40 + c.w * c.h * 4]), c.alpha == 0 ? 0xff : 0x00);
    }
  }
  // Zero width is refused, and so is data that is not a PNG.
  EXPECT_FALSE(support::ico_one_image(image(0, 1, 255)));
  EXPECT_FALSE(support::png_decode_rgba("not a png"));
}

TEST(Png, InterlacedAndPlainDecodeAlikeAndShortDataIsRefused) {
  // The same 9 x 7 picture (a half-transparent red box, a blue corner pixel), Adam7 and plain.
  const std::string interlaced(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x09\x00\x00\x00\x07\x08\x06\x00"
      "\x00\x01\xad\x9c\x57\xf6\x00\x00\x00\x34\x49\x44\x41\x54\x18\xd3\x63\x60\xc0\x00\x27\xe4\x34\xea\xf1\x88\x9c"
      "\x90\xd3\xa8\xc7\x54\x82\x02\xfe\xff\xc7\x10\x62\x44\xd6\x62\xf1\xe8\x46\x23\x13\x03\x21\xc0\x88\xdd\x31\x10"
      "\xed\x30\x36\x61\x63\x88\x05\x00\xaf\xda\x10\x39\xa3\x21\xa8\xbc\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60"
      "\x82",
      109);
  const std::string plain(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x09\x00\x00\x00\x07\x08\x06\x00"
      "\x00\x00\xda\x9b\x67\x60\x00\x00\x00\x27\x49\x44\x41\x54\x18\xd3\x63\x60\x20\x02\x30\x32\x30\x30\x30\x9c\x90"
      "\xd3\xa8\x47\x97\xb0\x78\x74\xa3\x11\xc6\x66\x22\xc6\x24\xea\x29\xa2\x16\xf8\xff\x1f\x00\x35\x87\x06\x06\xfc"
      "\xd2\xd5\xd0\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      96);
  auto a = support::png_decode_rgba(interlaced);
  auto b = support::png_decode_rgba(plain);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->width, 9u);
  EXPECT_EQ(a->height, 7u);
  EXPECT_EQ(a->pixels, b->pixels);
  // (6 * 9 + 8) * 4 = 248 is the offset of the last pixel in a 9-wide, 7-high RGBA buffer.
  EXPECT_EQ(a->pixels.substr((6 * 9 + 8) * 4, 4), std::string("\0\0\xff\xff", 4));
  EXPECT_EQ(a->pixels[3], '\0');
  // Cut short: the header's rows are not all there.
  auto cut = support::png_decode_rgba(plain.substr(0, 60));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().rfind("not a PNG image: ", 0), 0u) << cut.error();

  // From a reader: what follows the image (an icon body that runs on) is never read, and a
  // reader that ends early or fails refuses the image as a short buffer does.
  struct Case {
    std::string bytes;
    bool endless;
    bool fails;
    bool ok;
  } cases[] = {{plain, true, false, true}, {interlaced, true, false, true}, {plain.substr(0, 60), false, false, false},
               {plain, false, true, false}};
  for (const auto& c : cases) {
    std::size_t at = 0;
    // The reader fills up to n bytes per call: the endless one keeps giving filler after the
    // image, the short one runs dry, and the failing one errs once more than 40 bytes are
    // consumed.
    auto image = support::png_decode_rgba([&](void* buffer, std::size_t n) -> Result<std::size_t> {
      if (c.fails && at > 40) return fail("Input/output error (os error 5)");
      // left is clamped at zero, so a position past the end gives 0 instead of wrapping around.
      const std::size_t left = c.bytes.size() - std::min(at, c.bytes.size());
      std::size_t take = c.endless ? n : std::min(n, left);
      for (std::size_t i = 0; i < take; ++i)
        static_cast<char*>(buffer)[i] = at + i < c.bytes.size() ? c.bytes[at + i] : static_cast<char>((at + i) % 251);
      at += take;
      return take;
    });
    ASSERT_EQ(static_cast<bool>(image), c.ok) << c.bytes.size() << (image ? "" : ": " + image.error());
    if (c.ok) {
      EXPECT_EQ(image->pixels, b->pixels);
      // The decoder never asked for bytes past the image's end, although the reader offered them.
      EXPECT_LE(at, c.bytes.size());
    } else {
      EXPECT_EQ(image.error().rfind("not a PNG image: ", 0), 0u) << image.error();
    }
  }
}

TEST(Png, AnImageLargerThanAnIconIsRefusedFromItsHeader) {
  // The header and then an endless body (as a 1 MB icon of 16384 x 16384 zeros would go on):
  // a refusal reads no further than the header, so no pixel is decoded or held.
  const std::string head("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
  const struct {
    const char* ihdr;  // the header chunk's data and CRC
    const char* text;  // the refusal, or none for a size that is taken
  } cases[] = {
      {"\x00\x00\x40\x00\x00\x00\x40\x00\x08\x06\x00\x00\x00\xa9\xc8\x10\x84",
       "the icon is 16384 x 16384 pixels; an icon is at most 1024 x 1024"},
      {"\x00\x00\x04\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\xaf\xcc\xb7\x0b",
       "the icon is 1025 x 1 pixels; an icon is at most 1024 x 1024"},
      {"\x00\x00\x00\x01\x00\x00\x04\x01\x08\x06\x00\x00\x00\xeb\x5a\xe0\x9a",
       "the icon is 1 x 1025 pixels; an icon is at most 1024 x 1024"},
      {"\x00\x00\x04\x00\x00\x00\x04\x00\x08\x06\x00\x00\x00\x7f\x1d\x2b\x83", nullptr},
  };
  for (const auto& c : cases) {
    // 16 bytes of signature and chunk header plus 17 bytes of header data and CRC, after which the
    // reader gives endless filler.
    const std::string bytes = head + std::string(c.ihdr, 17);
    std::size_t at = 0;
    auto image = support::png_decode_rgba([&](void* buffer, std::size_t n) -> Result<std::size_t> {
      for (std::size_t i = 0; i < n; ++i)
        static_cast<char*>(buffer)[i] = at + i < bytes.size() ? bytes[at + i] : static_cast<char>((at + i) % 251);
      at += n;
      return n;
    });
    ASSERT_FALSE(image);
    if (c.text) {
      EXPECT_EQ(image.error(), c.text);
      // A refusal consumes no more than 8 bytes beyond the header chunk.
      EXPECT_LE(at, bytes.size() + 8);
    } else {
      // Taken: the decoder goes on to the body, which is no image data.
      EXPECT_EQ(image.error().rfind("not a PNG image: ", 0), 0u) << image.error();
    }
  }
}

#ifndef _WIN32
TEST(Launcher, EscapesNamesAndPathsSoTheyAddNothing) {
  platform::Launcher l;
  // A name with a leading space and a newline that tries to add its own Exec line, and a program
  // path with a space, $, a quote and %.
  l.name = " Evil\nExec=rm -rf ~";
  l.program = "/opt/my apps/$HOME/tar\"vel%";
  l.arguments = {"--module", "a.b"};
  l.icon_png = "/x/icon-192.png";
  std::string text = platform::launcher_text(l);
  // The leading space becomes \s and the newline \n, so the name stays on one line; in Exec, $ and
  // the quote gain backslashes that the file's escaping doubles, % becomes %%, and every argument
  // is quoted.
  EXPECT_NE(text.find("Name=\\sEvil\\nExec=rm -rf ~\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Exec=\"/opt/my apps/\\\\$HOME/tar\\\\\"vel%%\" \"--module\" \"a.b\"\n"), std::string::npos)
      << text;
  int lines = 0;
  for (char c : text) lines += c == '\n';
  // Seven newlines in all show that the name added no line.
  EXPECT_EQ(lines, 7);
}
#endif

TEST(ShortcutName, SanitizeAndTrim) {
  EXPECT_EQ(modules::sanitize_shortcut_name(R"(a\b/c:d*e?f"g<h>i|j)"), "a-b-c-d-e-f-g-h-i-j");
  EXPECT_EQ(modules::sanitize_shortcut_name("caf\xc3\xa9\t"), "caf\xc3\xa9\t");
  // ASCII spaces, a newline and the multi-byte white space in these cases are trimmed from both
  // ends, but é is kept.
  EXPECT_EQ(modules::trim_text("  x y \xe3\x80\x80"), "x y");
  EXPECT_EQ(modules::trim_text("\xc2\xa0 \n"), "");
  EXPECT_EQ(modules::trim_text("\xc3\xa9"), "\xc3\xa9");
}

TEST(ShortcutName, PathUnderTheApplicationsFolder) {
  test::TempHome home;
#ifdef _WIN32
  const std::string folder = platform::path_utf8(home.root() / "data") + R"(\Microsoft\Windows\Start Menu\Programs\Tarvel)";
  const std::string ext = ".lnk";
  const std::string sep = "\\";
#else
  const std::string folder = (home.root() / "data" / "applications" / "Tarvel").string();
  const std::string ext = ".desktop";
  const std::string sep = "/";
#endif
  // Each system keeps only its own file names as themselves (a device, a hidden file).
#ifdef _WIN32
  const std::string blank = "", dot = "..", device = "_nul.txt";
#else
  // POSIX puts '_' before a blank name and before "..", and keeps nul.txt; Windows leaves a blank
  // name empty and puts '_' before the device name.
  const std::string blank = "_", dot = "_..", device = "nul.txt";
#endif
  struct Case {
    std::string name, file;
  } cases[] = {{"  Chess Club  ", "Chess Club"}, {"   ", blank}, {"..", dot},  {"nul.txt", device}, {"a/b", "a-b"},
               {"Ünïcode", "Ünïcode"},       {" ?x ", "-x"}, {std::string("a\0b", 3), "a-b"}};
  // Each name is trimmed and sanitised, then joined as folder, separator, stem and extension; an
  // embedded NUL becomes '-'.
  for (const auto& c : cases) EXPECT_EQ(modules::shortcut_path(c.name).value(), folder + sep + c.file + ext);
#ifndef _WIN32
  // Without XDG_DATA_HOME the folder falls back to .local/share under the home.
  testing::unset_env("XDG_DATA_HOME");
  EXPECT_EQ(modules::shortcut_path("x").value(), (home.root() / ".local/share/applications/Tarvel/x.desktop").string());
#endif
  // With no data home at all the error reads "no APPDATA" on every system.
  testing::unset_data_home();
  EXPECT_EQ(modules::shortcut_path("x").error(), "no APPDATA");
}

TEST(ModuleId, Rule) {
  // Up to 200 of letters, digits, '-', '_' and '.', not starting with '.'; empty, 201 characters,
  // spaces, slashes, backslashes and non-ASCII all fail.
  for (std::string good : std::vector<std::string>{"a", "A-b_c.1", "a..b", std::string(200, 'z')}) EXPECT_TRUE(modules::is_module_id(good)) << good;
  for (std::string bad : std::vector<std::string>{"", ".a", ".", "..", std::string(201, 'z'), "a b", "a/b", "a\\b", "\xc3\xa9"})
    EXPECT_FALSE(modules::is_module_id(bad)) << bad;
}

TEST(ModuleId, WindowsRefusesNamesItCannotKeepAsAFolderOfTheirOwn) {
  using modules::NameRules;
  struct Case {
    std::string id;
    bool windows;  // the POSIX rule takes every one of them
  } cases[] = {
      {"a.", false},     {"a..", false},     {"CON", false},        {"con", false},     {"Nul", false},
      {"AUX", false},    {"PRN", false},     {"COM1", false},       {"lpt9", false},    {"nul.txt", false},
      {"con.example", false}, {"COM1.a.b", false},
      {"a.b", true},     {"COM0", true},     {"COM10", true},       {"LPT", true},      {"CONSOLE", true},
      {"nul_x", true},   {"a.con", true},    {"xnul", true},        {"nul-1.txt", true}, {"co", true},
  };
  // Windows refuses ids ending in '.' and device names such as CON, NUL, COM1 and lpt9, in any
  // case and with any extension; near misses like COM0, COM10, LPT and CONSOLE pass.
  for (const auto& c : cases) {
    EXPECT_TRUE(modules::is_module_id(c.id, NameRules::Posix)) << c.id;
    EXPECT_EQ(modules::is_module_id(c.id, NameRules::Windows), c.windows) << c.id;
  }
}

TEST(ModuleId, AnotherSpellingOnlyWhereOneFolderServesBoth) {
  using modules::NameRules;
  struct Case {
    std::string asked, recorded;
    bool windows;  // the POSIX rule: never, each spelling has its own folder
  } cases[] = {{"a", "A", true}, {"Chess.Club", "chess.club", true}, {"a", "a", false}, {"a", "b", false}, {"ab", "a", false}};
  for (const auto& c : cases) {
    // Only under Windows rules do two ids differing solely in letter case count as another
    // spelling; identical or different ids never do.
    EXPECT_FALSE(modules::is_other_spelling(c.asked, c.recorded, NameRules::Posix)) << c.asked << " " << c.recorded;
    EXPECT_EQ(modules::is_other_spelling(c.asked, c.recorded, NameRules::Windows), c.windows) << c.asked << " " << c.recorded;
  }
}

TEST(ShortcutName, DevicesAndHiddenNamesGetAFileNameOfTheirOwn) {
  using modules::NameRules;
  // The cases below expect sup1 to be a device name under Windows rules and sup4 not to be.
  const std::string sup1 = "COM\xc2\xb9", sup4 = "COM\xe2\x81\xb4";
  struct Case {
    std::string name, posix, windows;
  } cases[] = {
      {"Chess Club", "Chess Club", "Chess Club"},
      {".", "_.", "."},
      {"..", "_..", ".."},
      {"   ", "_", ""},
      {"", "_", ""},
      {" .hidden ", "_.hidden", ".hidden"},
      {"NUL", "NUL", "_NUL"},
      {"aux", "aux", "_aux"},
      {"COM1", "COM1", "_COM1"},
      {"nul.txt", "nul.txt", "_nul.txt"},
      {"Nul .x", "Nul .x", "_Nul .x"},
      {"lpt1 ", "lpt1", "_lpt1"},
      {sup1, sup1, "_" + sup1},
      {"LPT\xc2\xb3.y", "LPT\xc2\xb3.y", "_LPT\xc2\xb3.y"},
      {sup4, sup4, sup4},
      {"NUL:", "NUL-", "NUL-"},
      {"CONSOLE", "CONSOLE", "CONSOLE"},
      {"CONIN$", "CONIN$", "_CONIN$"},
      {"conout$.txt", "conout$.txt", "_conout$.txt"},
      {"Conin$ .b", "Conin$ .b", "_Conin$ .b"},
      {"CONIN$1", "CONIN$1", "CONIN$1"},
      {"CONOUT", "CONOUT", "CONOUT"},
      {"a\x01" "b\x1f", "a\x01" "b\x1f", "a-b-"},
      {std::string("\0", 1), "-", "-"},
  };
  // POSIX only guards blank and '.'-leading names with '_' and keeps control bytes; Windows puts
  // '_' before device names, even with an extension or trailing space, and turns control bytes
  // into '-'; ':' and NUL become '-' under both.
  for (const auto& c : cases) {
    EXPECT_EQ(modules::shortcut_file_stem(c.name, NameRules::Posix), c.posix) << c.name;
    EXPECT_EQ(modules::shortcut_file_stem(c.name, NameRules::Windows), c.windows) << c.name;
  }
}

TEST(ModuleId, FolderTestsTheDataFolderFirst) {
  test::TempHome home;
  EXPECT_EQ(platform::utf8_path(modules::module_folder("a.b").value()), home.data() / "modules" / "a.b");
  EXPECT_EQ(modules::module_folder("").error(), "not a module id: ");
  EXPECT_EQ(modules::module_folder("../x").error(), "not a module id: ../x");
  testing::unset_data_home();
  // With no data home even an invalid id reports "no home folder", so the home is looked up before
  // the id is checked.
  EXPECT_EQ(modules::module_folder("a b").error(), "no home folder");
}

TEST(ModuleLock, OneHolderAtATime) {
  test::TempHome home;
  // lock_module succeeds and holds the lock; try_lock_module on the same id still succeeds but
  // does not hold it, while another id locks on its own.
  auto first = modules::lock_module("game-1");
  ASSERT_TRUE(first && first->held());
  auto second = modules::try_lock_module("game-1");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->held());
  EXPECT_TRUE(modules::try_lock_module("game-2")->held());
  *first = modules::ModuleLock();
  EXPECT_TRUE(modules::try_lock_module("game-1")->held());
  // The id is checked before any lock is attempted.
  EXPECT_EQ(modules::lock_module("..").error(), "not a module id: ..");
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

TEST(Install, Icon192AddressReplacesEveryOccurrence) {
  // Every "icon-512.png" in the address, query included, becomes "icon-192.png"; an address
  // without it comes back unchanged.
  EXPECT_EQ(modules::icon_192_address("https://h/icon-512.png?v=icon-512.png"), "https://h/icon-192.png?v=icon-192.png");
  EXPECT_EQ(modules::icon_192_address("https://h/icon.png"), "https://h/icon.png");
  EXPECT_EQ(modules::icon_192_address("icon-512.pngicon-512.png"), "icon-192.pngicon-192.png");
}

TEST(Shortcut, IconIsWrittenBeforeTheLauncherFails) {
  test::TempHome home;
  auto folder = home.root() / "m";
  std::filesystem::create_directories(folder);
  // The display name holds a slash, which becomes '-' in the file name while the launcher keeps it
  // as written.
  modules::Installed r{"m", "My / Game", "app", "1", "s", "u", "st", "t", ""};
  // Not a PNG: nothing is written.
  test::write_all(folder / "icon-192.png", "GIF89a");
  // A non-PNG icon makes make_shortcut fail and leaves no icon.ico behind.
  EXPECT_FALSE(modules::make_shortcut(r, folder.string()));
  EXPECT_FALSE(std::filesystem::exists(folder / "icon.ico"));
  support::RgbaImage img;
  img.width = img.height = 4;
  // A 4 × 4 RGBA image needs 64 bytes.
  img.pixels.assign(64, '\x7f');
  test::write_all(folder / "icon-192.png", support::png_encode_rgba(img).value());
  EXPECT_EQ(modules::make_shortcut(r, folder.string()).value(), "My / Game is in the Start menu, under Tarvel.");
#ifdef _WIN32
  auto launcher = home.root() / "data/Microsoft/Windows/Start Menu/Programs/Tarvel/My - Game.lnk";
  EXPECT_TRUE(std::filesystem::is_regular_file(launcher));
#else
  auto launcher = home.root() / "data/applications/Tarvel/My - Game.desktop";
  EXPECT_NE(test::read_all(launcher).find("Name=My / Game\n"), std::string::npos);
#endif
  // icon.ico is removed so the next call must write it again; it exists afterwards even though
  // that call fails with "no APPDATA".
  std::filesystem::remove(folder / "icon.ico");
  testing::unset_data_home();
  EXPECT_EQ(modules::make_shortcut(r, folder.string()).error(), "no APPDATA");
  EXPECT_TRUE(std::filesystem::exists(folder / "icon.ico"));
}

}  // namespace
}  // namespace tarvel
