#include "support/lnk.h"

#include "lib/modules/shortcut.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace tarvel {
namespace {

// Checks the writer's output with an independent parser.
std::string lnkinfo_of(const support::ShellLink& link) {
  auto bytes = support::shell_link_bytes(link);
  EXPECT_TRUE(bytes.has_value()) << bytes.error();
  test::TempHome home;
  auto path = home.root() / "x.lnk";
  test::write_all(path, *bytes);
  return test::run_capture("lnkinfo '" + path.string() + "' 2>&1");
}

TEST(ShellLink, IndependentParserReadsEveryField) {
  struct Case {
    std::string target, name, id;
  };
  const Case cases[] = {
      {R"(C:\Program Files\Tarvel\tarvel.exe)", "Chess Club", "chess-club"},
      {R"(D:\Apps\Tärvel\tarvel.exe)", "Café / Tür", "cafe.v2"},
  };
  for (const auto& c : cases) {
    support::ShellLink link = support::shell_link_to_program(c.target);
    link.arguments = "--module " + c.id;
    link.icon_location = R"(C:\Users\me\AppData\Roaming\app.tarvel\modules\)" + c.id + R"(\icon.ico)";
    link.name = c.name;
    std::string info = lnkinfo_of(link);
    EXPECT_NE(info.find("Local path\t\t\t: " + c.target), std::string::npos) << info;
    EXPECT_NE(info.find("Command line arguments\t\t: --module " + c.id), std::string::npos) << info;
    EXPECT_NE(info.find("Icon location\t\t\t: " + link.icon_location), std::string::npos) << info;
    EXPECT_NE(info.find("Description\t\t\t: " + c.name), std::string::npos) << info;
    std::string file = c.target.substr(c.target.rfind('\\') + 1);
    EXPECT_NE(info.find("Relative path\t\t\t: ./" + file), std::string::npos) << info;
    EXPECT_NE(info.find("Working directory\t\t: " + c.target.substr(0, c.target.rfind('\\'))),
              std::string::npos)
        << info;
    EXPECT_EQ(info.find("Error"), std::string::npos) << info;
  }
}

TEST(ShellLink, RefusesTextsTheFormatCannotHold) {
  support::ShellLink link = support::shell_link_to_program(R"(C:\t.exe)");
  link.arguments = std::string(70000, 'a');
  auto r = support::shell_link_bytes(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the shortcut's arguments is too long");
  // Overlong forms, surrogates and code points past U+10FFFF have no UTF-16 form either.
  for (const char* bad : {"\xff", "\xc1\xb6", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xc3"}) {
    link.arguments = bad;
    EXPECT_EQ(shell_link_bytes(link).error(), "a shortcut text is not UTF-8") << bad;
  }
  link.arguments = "";
  link.target = "C:\\\xed\xbf\xbf.exe";
  EXPECT_EQ(shell_link_bytes(link).error(), "a shortcut text is not UTF-8");
}

TEST(ShellLink, ModuleShortcutStartsTheProgramWithItsModule) {
  test::TempHome home;
  auto program = home.root() / "tarvel.exe";
  test::write_all(program, std::string(1234, 'x'));
  modules::Installed r{"chess.club", "Chess: Club", "app", "1", "s", "u", "st", "t", ""};
  auto path = home.root() / "Chess- Club.lnk";
  ASSERT_TRUE(modules::write_shell_link(path.string(), program.string(), r, R"(C:\m\icon.ico)"));
  std::string info = test::run_capture("lnkinfo '" + path.string() + "' 2>&1");
  EXPECT_NE(info.find("Command line arguments\t\t: --module chess.club"), std::string::npos) << info;
  EXPECT_NE(info.find("Description\t\t\t: Chess: Club"), std::string::npos) << info;
  EXPECT_NE(info.find("File size\t\t\t: 1234 bytes"), std::string::npos) << info;
  EXPECT_EQ(modules::write_shell_link(path.string(), (home.root() / "gone.exe").string(), r, "i").error(),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarvel
