/*
 * Writes shell links with support::shell_link_bytes and has another reader check what it wrote:
 * lnkinfo run as a child process off Windows, the Shell's IShellLinkW on Windows. read_link fills
 * a LinkInfo from either reader, and read_written joins the two steps by putting the bytes in a
 * temporary x.lnk first. One test compares every field for an ASCII and a non-ASCII target.
 * Another checks the texts the writer refuses. A Windows-only test does the same round trip
 * through platform::write_launcher.
 */
#include "support/lnk.h"

#include "lib/modules/shortcut.h"
#include "platform/launcher.h"

#include <gtest/gtest.h>

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#endif

#include "test_util.h"

namespace tarvel {
namespace {

// What a reader other than our writer finds in a .lnk file: lnkinfo (liblnk) on Linux, the
// Shell's own IShellLink on Windows.
struct LinkInfo {
  // Every field starts empty, so a field the reader never reports compares as "".
  std::string target, arguments, icon, description, work_folder;
  std::string relative;  // lnkinfo only: IShellLink has no way to read it
  std::uint64_t size = 0;
  // Tests expect this to stay empty; each reader appends one line per complaint here.
  std::string problems;  // the reader's complaints
};

#ifdef _WIN32
// Windows reader: COM's IShellLinkW loads the file through IPersistFile and each getter fills one
// field. A getter that fails leaves its field empty.
LinkInfo read_link(const std::filesystem::path& path) {
  LinkInfo info;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* link = nullptr;
  IPersistFile* file = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, reinterpret_cast<void**>(&link)))) {
    info.problems = "no IShellLink";
    return info;
  }
  const HRESULT loaded = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
  // The || short-circuits, so Load is never called when QueryInterface gave no IPersistFile.
  if (FAILED(loaded) || FAILED(file->Load(path.c_str(), STGM_READ))) {
    info.problems = "the Shell could not load the link";
  } else {
    // One 4096-character buffer is reused for each getter, so each value is narrowed to UTF-8
    // before the next call overwrites it.
    wchar_t buf[4096];
    WIN32_FIND_DATAW found{};
    // SLGP_RAWPATH asks for the path as stored, without expanding environment strings. The find
    // data it fills is where the target's size comes from.
    if (SUCCEEDED(link->GetPath(buf, 4096, &found, SLGP_RAWPATH))) info.target = testing::narrow(buf);
    // Only the low 32 bits of the size are kept, which is enough for the small files these tests
    // point at.
    info.size = found.nFileSizeLow;
    if (SUCCEEDED(link->GetArguments(buf, 4096))) info.arguments = testing::narrow(buf);
    int index = 0;
    if (SUCCEEDED(link->GetIconLocation(buf, 4096, &index))) info.icon = testing::narrow(buf);
    if (SUCCEEDED(link->GetDescription(buf, 4096))) info.description = testing::narrow(buf);
    if (SUCCEEDED(link->GetWorkingDirectory(buf, 4096))) info.work_folder = testing::narrow(buf);
  }
  if (file) file->Release();
  link->Release();
  return info;
}
#else
// Non-Windows reader: runs lnkinfo with stderr merged into stdout, so its error lines are in the
// same text that is parsed for "Label: value" pairs.
LinkInfo read_link(const std::filesystem::path& path) {
  LinkInfo info;
  const auto run = testing::run_child("lnkinfo", {path.string()}, {}, /*merge_errors=*/true);
  if (!run.started) {
    info.problems = "lnkinfo could not be started";
    return info;
  }
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    // Any line mentioning Error counts as a complaint, whether or not it also has a label.
    if (line.find("Error") != std::string::npos) info.problems += line + "\n";
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    // lnkinfo indents its labels, so tabs and spaces are trimmed from both ends before the label
    // is matched exactly.
    std::string label = line.substr(0, colon);
    while (!label.empty() && (label.back() == '\t' || label.back() == ' ')) label.pop_back();
    while (!label.empty() && (label.front() == '\t' || label.front() == ' ')) label.erase(0, 1);
    const std::string value = line.substr(colon + 2);
    if (label == "Local path") info.target = value;
    else if (label == "Command line arguments") info.arguments = value;
    else if (label == "Icon location") info.icon = value;
    else if (label == "Description") info.description = value;
    else if (label == "Working directory") info.work_folder = value;
    else if (label == "Relative path") info.relative = value;
    else if (label == "File size") info.size = std::stoull(value);
  }
  // A nonzero exit is a problem even when no line said Error.
  if (run.exit_code != 0) info.problems += "lnkinfo ended with " + std::to_string(run.exit_code);
  return info;
}
#endif

// The path is read while home is still alive, because the return value is computed before the
// temporary folder goes away.
LinkInfo read_written(const support::ShellLink& link) {
  auto bytes = support::shell_link_bytes(link);
  EXPECT_TRUE(bytes.has_value()) << bytes.error();
  test::TempHome home;
  auto path = home.root() / "x.lnk";
  test::write_all(path, *bytes);
  return read_link(path);
}

TEST(ShellLink, IndependentParserReadsEveryField) {
  struct Case {
    std::string target, name, id;
  };
  // The second case adds non-ASCII letters to both target and name, a slash in the name and a dot
  // in the id.
  const Case cases[] = {
      {R"(C:\Program Files\Tarvel\tarvel.exe)", "Chess Club", "chess-club"},
      {R"(D:\Apps\Tärvel\tarvel.exe)", "Café / Tür", "cafe.v2"},
  };
  for (const auto& c : cases) {
    support::ShellLink link = support::shell_link_to_program(c.target);
    link.arguments = "--module " + c.id;
    link.icon_location = R"(C:\Users\me\AppData\Roaming\app.tarvel\modules\)" + c.id + R"(\icon.ico)";
    link.name = c.name;
    const LinkInfo info = read_written(link);
    EXPECT_EQ(info.problems, "") << c.target;
    if (testing::running_under_wine()) {
      // Wine's Shell takes the link information's ANSI path, where each character outside
      // ASCII is '?'; Windows reads the item names or the UTF-16 path.
      std::string ansi;
      // Each byte below 0x80 is kept. A UTF-8 lead byte (0xc0 and up) becomes one '?' and
      // continuation bytes are dropped, so "ä" (two bytes) becomes a single '?'.
      for (unsigned char ch : c.target)
        if (ch < 0x80) ansi += static_cast<char>(ch);
        else if (ch >= 0xc0) ansi += '?';
      EXPECT_EQ(info.target, ansi);
    } else {
      EXPECT_EQ(info.target, c.target);
    }
    EXPECT_EQ(info.arguments, "--module " + c.id);
    EXPECT_EQ(info.icon, link.icon_location);
    EXPECT_EQ(info.description, c.name);
    // The working folder is the target up to its last backslash, e.g. C:\Program Files\Tarvel for
    // the first case.
    EXPECT_EQ(info.work_folder, c.target.substr(0, c.target.rfind('\\')));
#ifndef _WIN32
    // lnkinfo reports the relative path as "./" plus the file name, e.g. ./tarvel.exe.
    EXPECT_EQ(info.relative, "./" + c.target.substr(c.target.rfind('\\') + 1));
#endif
  }
}

TEST(ShellLink, RefusesTextsTheFormatCannotHold) {
  support::ShellLink link = support::shell_link_to_program(R"(C:\t.exe)");
  // 70000 characters is more than the 16-bit character count the format uses can hold, so writing
  // is refused with an error rather than truncated.
  link.arguments = std::string(70000, 'a');
  auto r = support::shell_link_bytes(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the shortcut's arguments is too long");
  // Overlong forms, surrogates and code points past U+10FFFF have no UTF-16 form either.
  for (const char* bad : {"\xff", "\xc1\xb6", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xc3"}) {
    link.arguments = bad;
    EXPECT_EQ(shell_link_bytes(link).error(), "a shortcut text is not UTF-8") << bad;
  }
  // Clearing the arguments makes the target the only bad text, so the error on the next lines
  // comes from it.
  link.arguments = "";
  link.target = "C:\\\xed\xbf\xbf.exe";
  EXPECT_EQ(shell_link_bytes(link).error(), "a shortcut text is not UTF-8");
}

#ifdef _WIN32
TEST(ShellLink, LauncherStartsTheProgramWithItsArguments) {
  test::TempHome home;
  auto program = home.root() / "tarvel.exe";
  // A program of exactly 1234 bytes, so the size the Shell records can be checked.
  test::write_all(program, std::string(1234, 'x'));
  platform::Launcher l;
  // The colon can't be in a file name, so the link file uses "Chess- Club" while the description
  // keeps the original name.
  l.name = "Chess: Club";
  l.program = platform::path_utf8(program);
  l.arguments = {"--module", "chess.club"};
  l.icon_ico = R"(C:\m\icon.ico)";
  auto path = home.root() / "Chess- Club.lnk";
  ASSERT_TRUE(platform::write_launcher(platform::path_utf8(path), l));
  const LinkInfo info = read_link(path);
  EXPECT_EQ(info.arguments, "--module chess.club");
  EXPECT_EQ(info.description, "Chess: Club");
  EXPECT_EQ(info.size, 1234u);
  // A program that doesn't exist makes write_launcher fail with the system's no-such-file text.
  l.program = platform::path_utf8(home.root() / "gone.exe");
  EXPECT_EQ(platform::write_launcher(platform::path_utf8(path), l).error(), testing::os_text(testing::OsCode::no_file));
}
#endif

}  // namespace
}  // namespace tarvel
