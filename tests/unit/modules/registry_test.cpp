// module.json on disk, listing, uninstalling and opening, in a temporary profile.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>

#include <filesystem>
#include <map>

#include "lib/modules/games.h"
#include "lib/modules/install.h"
#include "lib/modules/listing.h"
#include "lib/modules/registry.h"
#include "lib/modules/shortcut.h"
#include "lib/shell/cli_modes.h"
#include "platform/data_protection.h"
#include "test_util.h"

namespace tarvel {
namespace {
namespace fs = std::filesystem;

// A complete record whose fields are derived from the id, so tests can predict names like "Name of
// x" and tokens like "tok-x".
modules::Installed record(const std::string& id, const std::string& kind = "app") {
  return modules::Installed{id, "Name of " + id, kind, "1.0", "https://localhost/m", "https://localhost/m/play",
                   "https://localhost/m/start", "tok-" + id, ""};
}

// A module folder holding exactly this module.json text.
void put_record_text(const test::TempHome& home, const std::string& folder, const std::string& text) {
  fs::create_directories(home.data() / "modules" / folder);
  test::write_all(home.data() / "modules" / folder / "module.json", text);
}

// write_module creates no folders, so the module folder is made first.
void install(const modules::Installed& r) {
  fs::create_directories(modules::module_folder(r.id).value());
  ASSERT_TRUE(modules::write_module(r));
}

TEST(Registry, WritesElevenLinesWithTheTokenProtectedAndReadsItBack) {
  test::TempHome home;
  modules::Installed r = record("a.b");
  r.name = "Caf\xc3\xa9 \"quoted\"";
  install(r);
  std::string text = test::read_all(home.data() / "modules/a.b/module.json");
  // Ten newlines and a closing brace as the last character: eleven lines, with no newline after
  // the last one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
  EXPECT_EQ(text.back(), '}');
  // The plain token must not appear anywhere; only its protected form, with the tarvel-dp1:
  // prefix, is stored.
  EXPECT_EQ(text.find("tok-a.b"), std::string::npos);
  EXPECT_NE(text.find("\"token\": \"tarvel-dp1:"), std::string::npos);
  EXPECT_NE(text.find("\"name\": \"Caf\xc3\xa9 \\\"quoted\\\"\""), std::string::npos);
  // The read compares equal to r, so the protected token and the escaped quotes both round-trip
  // exactly.
  EXPECT_EQ(modules::read_module("a.b").value(), r);
  // Nothing is left beside it from the temporary write.
  int files = 0;
  for (auto& e : fs::directory_iterator(home.data() / "modules/a.b")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(Registry, FailedWriteKeepsTheOldRecord) {
  test::TempHome home;
  modules::Installed old = record("keep");
  install(old);
  // Creates the protection key before the limit is lowered, so that the module.json write is the
  // only write the limit can stop.
  ASSERT_TRUE(platform::protect_token("make the key first"));
  modules::Installed bigger = old;
  bigger.name = std::string(4096, 'n');
  // A disk that fills up mid-write: the file size limit stands in for it.
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file size limit of a process to stand in for a full disk";
#else
  rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  // SIGXFSZ would otherwise end the process when the limit is passed; ignoring it makes the write
  // fail with an error instead.
  auto prev = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // 1024 bytes is less than the 4096-character name alone, so the new record cannot fit.
  small.rlim_cur = 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  auto r = modules::write_module(bigger);
  // The limit and the signal handler are restored before any assertion, because ASSERT_FALSE
  // returning early would otherwise leave them in place.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, prev);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  // The old record still reads back and is the only file in the folder, so the failed write left
  // neither a partial file nor a temporary one.
  EXPECT_EQ(modules::read_module("keep").value(), old);
  int files = 0;
  for (auto& e : fs::directory_iterator(home.data() / "modules/keep")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
#endif
}

TEST(Registry, PlainTokenReadsAndIsProtectedAtTheNextWrite) {
  test::TempHome home;
  // A hand-written record with a plain token and no pack version field.
  put_record_text(home, "p",
                  R"({"id":"p","name":"P","kind":"app","version":"1","site":"s","url":"u","start":"st","token":"plain-1"})");
  auto r = modules::read_module("p");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->token, "plain-1");
  EXPECT_EQ(r->packVersion, "");
  // Rewriting the record replaces the plain token with its protected form while the value read
  // back stays the same.
  ASSERT_TRUE(modules::write_module(*r));
  EXPECT_EQ(test::read_all(home.data() / "modules/p/module.json").find("plain-1"), std::string::npos);
  EXPECT_EQ(modules::read_module("p")->token, "plain-1");
}

TEST(Registry, ReadFailures) {
  test::TempHome home;
  // A folder named module.json takes the place of the file, so the record cannot be read.
  fs::create_directories(home.data() / "modules/dir/module.json");
  put_record_text(home, "latin1", "{\"id\":\"\xe9\"}");
  put_record_text(home, "empty", "");
  put_record_text(home, "bom", "\xef\xbb\xbf{}");
  put_record_text(home, "seven", R"(["a","b","c","d","e","f","g"])");
  struct Case {
    std::string id, text;
  } cases[] = {
      {"none", "none is not installed"},
      {"dir", "dir is not installed"},
      {"latin1", "latin1 is not installed"},
      {"empty", "EOF while parsing a value at line 1 column 0"},
      {"bom", "expected value at line 1 column 1"},
      {"seven", "invalid length 7, expected struct Installed with 9 elements at line 1 column 29"},
      {"../x", "not a module id: ../x"},
  };
  // A missing record, a folder in its place and non-UTF-8 text all give "is not installed". Parse
  // errors are passed on as the parser words them, and an id with path parts is refused before any
  // folder is looked at.
  for (const auto& c : cases) EXPECT_EQ(modules::read_module(c.id).error(), c.text) << c.id;
}

TEST(Registry, RecordOfAnotherIdIsReturnedAndWrittenToItsOwnFolder) {
  test::TempHome home;
  install(record("b"));
  fs::create_directories(home.data() / "modules/a");
  // The record in folder a names module b; read_module returns it as it is, with id b.
  fs::copy_file(home.data() / "modules/b/module.json", home.data() / "modules/a/module.json");
  auto r = modules::read_module("a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "b");
  // Writing needs the folder to exist and creates nothing.
  EXPECT_EQ(modules::write_module(record("missing")).error(), testing::os_text(testing::OsCode::no_folder));
  EXPECT_FALSE(fs::exists(home.data() / "modules/missing"));
}

// Only folders with a readable record are listed, and each under the id in its record. "a b" is
// left out even though its record reads, broken, empty and the plain file abc are skipped, and
// alias counts as a second two.
TEST(Listing, ListsReadableRecordsOnly) {
  test::TempHome home;
  // An empty profile lists nothing rather than failing.
  EXPECT_EQ(modules::installed_modules().value(), std::vector<modules::ModuleEntry>{});
  install(record("one"));
  install(record("two", "game"));
  put_record_text(home, "a b", test::read_all(home.data() / "modules/one/module.json"));
  put_record_text(home, "broken", "{");
  fs::create_directories(home.data() / "modules/empty");
  test::write_all(home.data() / "modules/abc", "x");
  fs::create_directories(home.data() / "modules/alias");
  fs::copy_file(home.data() / "modules/two/module.json", home.data() / "modules/alias/module.json");
  auto list = modules::installed_modules().value();
  std::map<std::string, int> ids;
  for (auto& e : list) ids[e.id]++;
  EXPECT_EQ(ids, (std::map<std::string, int>{{"one", 1}, {"two", 2}}));
  // Entries serialize with the keys id, kind, name, version in that order.
  EXPECT_EQ(json::to_compact(modules::module_entries_value({{"i", "game", "N", "2"}})),
            R"([{"id":"i","kind":"game","name":"N","version":"2"}])");
  // Without a data home, listing fails with that text instead of returning an empty list.
  testing::unset_data_home();
  EXPECT_EQ(modules::installed_modules().error(), "no home folder");
}

TEST(Uninstall, RemovesShortcutThenFolder) {
  test::TempHome home;
  install(record("x"));
  auto link = modules::shortcut_path("Name of x").value();
  fs::create_directories(fs::path(link).parent_path());
  test::write_all(link, "launcher");
  {
    // While an installation holds the module's lock, the page's uninstall fails at once.
    auto installing = modules::lock_module("x").value();
    EXPECT_EQ(modules::uninstall_module("x", modules::LockWait::BusyFails).error(),
              "x is being installed or updated; try again when that is done");
    EXPECT_TRUE(fs::exists(link));
    EXPECT_TRUE(fs::exists(home.data() / "modules/x/module.json"));
  }
  // With the lock released, the shortcut goes first and then the whole module folder.
  EXPECT_EQ(modules::outcome_to_json(modules::uninstall_module("x").value()), R"({"ok":true})");
  EXPECT_FALSE(fs::exists(link));
  EXPECT_FALSE(fs::exists(home.data() / "modules/x"));
  // Never installed: fine, nothing changes.
  EXPECT_TRUE(modules::uninstall_module("never"));
  // A folder without a readable record goes; no shortcut is touched.
  put_record_text(home, "broken", "{");
  test::write_all(link, "launcher");
  // The record can't be read, so there is no name to find a shortcut by: the folder goes and the
  // launcher stays.
  EXPECT_TRUE(modules::uninstall_module("broken"));
  EXPECT_FALSE(fs::exists(home.data() / "modules/broken"));
  EXPECT_TRUE(fs::exists(link));
  for (std::string bad : {"..", ""}) EXPECT_EQ(modules::uninstall_module(bad).error(), "not a module id: " + bad);
  EXPECT_TRUE(fs::exists(home.data() / "modules"));
}

// Records the windows the modules ask for.
class RecordingApp : public platform::App {
 public:
  // Every spec passed to build_window, in call order; focus_window only finds labels stored here.
  std::vector<platform::WindowSpec> built;
  std::vector<std::string> focused;
  // A failing value here is returned as is and nothing is recorded.
  Result<void> build_error = ok();
  bool focus_window(const std::string& label) override {
    for (auto& w : built)
      if (w.label == label) {
        focused.push_back(label);
        return true;
      }
    return false;
  }
  Result<void> build_window(const platform::WindowSpec& spec) override {
    if (!build_error) return build_error;
    built.push_back(spec);
    return ok();
  }
  void exit(int) override {}
  // Runs the function at once on the caller's thread, so the tests see its effects straight away.
  void run_on_main(std::function<void()> fn) override { fn(); }
};

TEST(StartModule, OpensAppModulesInTheirOwnWindow) {
  test::TempHome home;
  auto app = std::make_shared<RecordingApp>();
  modules::Installed r = record("my.app");
  // The kind compares case-sensitively, so "Game" opens as an app, in a window 1280 wide.
  r.kind = "Game";  // only exactly "game" is a game
  install(r);
  ASSERT_TRUE(modules::open_module(app, "my.app"));
  ASSERT_EQ(app->built.size(), 1u);
  // The label is "m-" plus the id with the dot replaced by an underscore.
  EXPECT_EQ(app->built[0].label, "m-my_app");
  EXPECT_EQ(app->built[0].url, "https://localhost/m/start");
  EXPECT_EQ(app->built[0].title, "Name of my.app");
  EXPECT_EQ(app->built[0].width, 1280);
  // A second open focuses the window and builds none.
  ASSERT_TRUE(modules::start_module(app, "my.app"));
  EXPECT_EQ(app->built.size(), 1u);
  EXPECT_EQ(app->focused, std::vector<std::string>{"m-my_app"});

  EXPECT_EQ(modules::start_module(app, "nope").error(), "nope is not installed");
  modules::Installed bad = record("bad");
  bad.start = "not a url";
  install(bad);
  // A start address that doesn't parse is refused before any window is built.
  EXPECT_EQ(modules::start_module(app, "bad").error(), "a bad address");
  // The label comes from the record's id, not the folder's name.
  fs::create_directories(home.data() / "modules/folder");
  fs::copy_file(home.data() / "modules/my.app/module.json", home.data() / "modules/folder/module.json");
  app->built.clear();
  ASSERT_TRUE(modules::start_module(app, "folder"));
  // The copied record in folder "folder" still yields the label m-my_app.
  EXPECT_EQ(app->built.at(0).label, "m-my_app");
  install(record("other"));
  app->build_error = fail("the window could not be made");
  EXPECT_EQ(modules::start_module(app, "other").error(), "the window could not be made");
}

TEST(Registry, AFolderFoundByAnotherSpellingIsNotThatModule) {
  // Only runs where module names follow Windows rules, under which names differing only in case
  // reach the same folder.
  if (modules::host_name_rules() != modules::NameRules::Windows)
    GTEST_SKIP() << "each spelling of an id has a folder of its own here";
  test::TempHome home;
  install(record("chess.club"));
  // Windows finds a folder by any case of its name: the folder that "Chess.Club" reaches
  // holds the module chess.club (here the folder's own name is that spelling).
  fs::rename(home.data() / "modules/chess.club", home.data() / "modules/Chess.Club");
  const auto json_path = home.data() / "modules/Chess.Club/module.json";
  const std::string stored = test::read_all(json_path);
  auto link = modules::shortcut_path("Name of chess.club").value();
  fs::create_directories(fs::path(link).parent_path());
  test::write_all(link, "launcher");

  // Reading, starting and launching by the other spelling all answer not installed, and no window
  // is built.
  EXPECT_EQ(modules::read_module("Chess.Club").error(), "Chess.Club is not installed");
  auto app = std::make_shared<RecordingApp>();
  EXPECT_EQ(modules::start_module(app, "Chess.Club").error(), "Chess.Club is not installed");
  EXPECT_EQ(modules::launch_game("Chess.Club").error(), "Chess.Club is not installed");
  EXPECT_TRUE(app->built.empty());
  // Not installed, so uninstalling it succeeds and touches nothing.
  EXPECT_EQ(modules::outcome_to_json(modules::uninstall_module("Chess.Club").value()), R"({"ok":true})");
  EXPECT_TRUE(fs::exists(link));
  // An installation under that spelling is refused before anything is written, lock file included.
  const modules::InstallRequest request{"Chess.Club", "Other", "app", "2", "https://localhost/m", "https://localhost/m/play",
                                        "https://localhost/m/start", "https://localhost/m/icon-512.png", "t", std::nullopt};
  // The case clash is found before the install writes anything: the record is unchanged and no
  // save folder or lock file appears.
  EXPECT_EQ(modules::install_from_request(request).error(),
            "Chess.Club differs only in case from the installed module chess.club");
  EXPECT_EQ(test::read_all(json_path), stored);
  EXPECT_FALSE(fs::exists(home.data() / "modules/Chess.Club/save"));
  EXPECT_FALSE(fs::exists(home.data() / "modules/.locks/Chess.Club"));
  // The listing reads each folder by its own name and names the module by its record.
  EXPECT_EQ(modules::installed_modules().value(),
            (std::vector<modules::ModuleEntry>{{"chess.club", "app", "Name of chess.club", "1.0"}}));
}

TEST(Uninstall, EveryListedModuleGoesByTheIdItIsListedUnder) {
  // Whether the host's names fold case; it decides the second case's outcome.
  const bool folds = modules::host_name_rules() == modules::NameRules::Windows;
  struct Case {
    std::string folder, id, asked;
    bool removed;
  } cases[] = {
      {"a", "A", "A", true},
      // Where the file system folds case the folder is A's, and "a" is not installed.
      {"a", "A", "a", !folds},
      // A folder made by hand for another module goes by either name.
      {"x", "y", "y", true},
      {"x", "y", "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " holding " + c.id + ", uninstalled as " + c.asked);
    test::TempHome home;
    install(record(c.id));
    // The record moves to a folder with another name, so the folder name and the record's id can
    // differ.
    fs::rename(home.data() / "modules" / c.id, home.data() / "modules" / c.folder);
    auto link = modules::shortcut_path("Name of " + c.id).value();
    fs::create_directories(fs::path(link).parent_path());
    test::write_all(link, "launcher");
    // Before uninstalling, the one module is listed under its record's id whatever the folder is
    // called.
    ASSERT_EQ(modules::installed_modules().value(),
              (std::vector<modules::ModuleEntry>{{c.id, "app", "Name of " + c.id, "1.0"}}));

    ASSERT_TRUE(modules::uninstall_module(c.asked));
    // The folder, the launcher and the listing entry either all go or all stay.
    EXPECT_EQ(fs::exists(home.data() / "modules" / c.folder), !c.removed);
    EXPECT_EQ(fs::exists(link), !c.removed);
    EXPECT_EQ(modules::installed_modules().value().empty(), c.removed);
  }
}

TEST(Registry, LostTokenKeyOnlyFailsTheTokensUses) {
  test::TempHome home;
  const std::string unreadable = "the module's token cannot be unprotected for this user";
  install(record("app1"));
  install(record("game1", "game"));
  const std::string stored = test::read_all(home.data() / "modules/game1/module.json");
#ifdef _WIN32
  // Skips before the key file is removed; the two installs above still ran.
  GTEST_SKIP() << "the system keeps the token key on Windows: there is no key file to lose";
#endif
  ASSERT_TRUE(fs::remove(platform::protection_key_path().value()));

  auto game = modules::read_module("game1");
  ASSERT_TRUE(game) << game.error();
  // A token that can't be unprotected reads as empty with token_error set, and the record still
  // reads and is listed.
  EXPECT_EQ(game->token, "");
  EXPECT_EQ(game->token_error, unreadable);
  EXPECT_EQ(modules::installed_modules().value().size(), 2u);
  // A rewrite keeps the stored token as it was, with no new key made for it.
  ASSERT_TRUE(modules::write_module(*game));
  EXPECT_EQ(test::read_all(home.data() / "modules/game1/module.json"), stored);
  EXPECT_FALSE(fs::exists(platform::protection_key_path().value()));
  // The token's uses fail with the text, before anything goes out.
  EXPECT_EQ(modules::refresh_pack(*game, 8).error(), unreadable);
  EXPECT_EQ(modules::launch_game("game1").error(), unreadable);
  // An app needs no token to open.
  auto app = std::make_shared<RecordingApp>();
  ASSERT_TRUE(modules::start_module(app, "app1"));
  EXPECT_EQ(app->built.size(), 1u);
  // Starting the game needs its token, so it fails with the same text while the app opens.
  EXPECT_EQ(modules::start_module(app, "game1").error(), unreadable);
  // Uninstalling removes the launcher as usual.
  auto link = modules::shortcut_path("Name of app1").value();
  fs::create_directories(fs::path(link).parent_path());
  test::write_all(link, "launcher");
  ASSERT_TRUE(modules::uninstall_module("app1"));
  EXPECT_FALSE(fs::exists(link));
  EXPECT_FALSE(fs::exists(home.data() / "modules/app1"));
}

// run_command_line_mode returns nullopt, which lets start-up continue, for each of these: no mode,
// a mode with no value, --module with or without an id, wrong case, or the =value form.
TEST(CommandLine, OnlyTheModesEndStartUp) {
  test::TempHome home;
  install(record("app1"));
  using Args = std::vector<std::string>;
  for (const Args& args : {Args{"tarvel"}, Args{"tarvel", "--install-json"}, Args{"tarvel", "--uninstall"},
                           Args{"tarvel", "--module"}, Args{"tarvel", "--module", "app1"},
                           Args{"tarvel", "--module", "not-installed"}, Args{"tarvel", "--Install-json", "f"},
                           Args{"tarvel", "--uninstall=x"}})
    EXPECT_EQ(shell::run_command_line_mode(args), std::nullopt) << args.back();
  // The first --module value is taken and later ones are ignored.
  EXPECT_EQ(shell::module_arg({"tarvel", "--module", "a", "--module", "b"}), "a");
  // --module with nothing after it gives no value. Index 0 is scanned too, so no program name is
  // needed first.
  EXPECT_EQ(shell::module_arg({"--module"}), std::nullopt);
  EXPECT_EQ(shell::module_arg({"--module", "x"}), "x");
}

}  // namespace
}  // namespace tarvel
