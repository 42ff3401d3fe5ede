// What the Windows half does that the POSIX one need not: UTF-8 names reach the system as
// UTF-16, renames replace, an open file can be deleted, tokens are sealed for the user, and a
// detached child outlives its parent with the environment and folder it was given.
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/data_protection.h"
#include "common/portable.h"
#include "platform/os/files.h"
#include "platform/os/folders.h"
#include "platform/process.h"
#include "platform/os/system.h"
#include "platform/os/utf8_path.h"
#include "platform/os/windows/listing_entry.h"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;

// The parent and child roles of the detached-child test: this same program started again
// with a role in its environment, acting before the test runner starts.
std::string wide_to_utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

const bool g_role_done = [] {
  const auto role = env_value("TARVEL_OS_TEST_ROLE");
  if (!role) return false;
  const fs::path out = utf8_path(*env_value("TARVEL_OS_TEST_OUT"));
  if (*role == "parent") {
    ProcessSpec child;
    child.program = path_utf8(*program_path());
    child.args = {"an argument", "with \"quotes\" \\", ""};
    child.env = {{"TARVEL_OS_TEST_ROLE", "child"}, {"TARVEL_OS_TEST_PARENT", std::to_string(current_process_id())}};
    child.work_folder = *env_value("TARVEL_OS_TEST_FOLDER");
    child.detached = true;
    ExitProcess(spawn_process(child) ? 0 : 1);
  }
  if (*role == "streams") {
    // Writes to the standard output it was given, and tells whether the parent's other
    // inheritable handle reached it.
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "streamed\n", 9, &written, nullptr);
    const auto value = static_cast<std::uintptr_t>(std::stoull(*env_value("TARVEL_OS_TEST_HANDLE")));
    DWORD flags = 0;
    const bool reached = GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) && (flags & HANDLE_FLAG_INHERIT);
    (void)write_file_atomically(out, reached ? "reached\n" : "not reached\n");
    ExitProcess(0);
  }
  if (*role == "child") {
    // Waits for the parent to be gone before it answers.
    const auto parent = static_cast<DWORD>(std::stoul(*env_value("TARVEL_OS_TEST_PARENT")));
    if (HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, parent)) {
      WaitForSingleObject(p, 20000);
      CloseHandle(p);
    }
    std::string answer = path_utf8(fs::current_path()) + "\n" + env_value("TARVEL_OS_TEST_VALUE").value_or("-") + "\n";
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; i < argc; ++i) answer += "[" + wide_to_utf8(argv[i]) + "]";
    LocalFree(argv);
    (void)write_file_atomically(out, answer);
    ExitProcess(0);
  }
  return false;
}();

// Looks every 50 ms until `done` holds or 30 s have passed.
template <class F>
void wait_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A file's text once a child has written a whole line to it.
std::string line_written_to(const fs::path& file) {
  std::string text;
  wait_until([&] {
    text = read_file(file).value_or("");
    return text.find('\n') != std::string::npos;
  });
  return text;
}

// Starts `spec` with the program's standard output sent to a new `file`, through a handle that
// is not inheritable, as the engine's launch finds it.
Result<void> spawn_writing_to(const ProcessSpec& spec, const fs::path& file) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("cannot create " + path_utf8(file));
  HANDLE old = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, h);
  auto r = spawn_process(spec);
  SetStdHandle(STD_OUTPUT_HANDLE, old);
  CloseHandle(h);
  return r;
}

class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tarvel::testing::make_temp_folder("tarvel-win");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(WindowsTest, UnicodeNamesReachTheSystemAsUtf16) {
  // UTF-8 in, the same letters on disk (not the ANSI code page's reading of the bytes).
  const fs::path folder = root_ / utf8_path("caf\xC3\xA9 d\xC3\xA9j\xC3\xA0");
  ASSERT_TRUE(create_folders(folder));
  const fs::path file = folder / utf8_path("r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC.json");
  ASSERT_TRUE(write_file(file, std::string("a\nb\r\n\x1a", 6)));
  const std::wstring on_disk = root_.wstring() + L"\\caf\u00e9 d\u00e9j\u00e0\\r\u00e9sum\u00e9 \u20ac.json";
  EXPECT_NE(GetFileAttributesW(on_disk.c_str()), INVALID_FILE_ATTRIBUTES);
  // Binary both ways: no line end is changed, a ^Z is no end.
  EXPECT_EQ(*read_file(file), std::string("a\nb\r\n\x1a", 6));
  EXPECT_EQ(file_info(file)->size, 6u);
  EXPECT_EQ(*folder_names(folder), std::vector<std::string>{"r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC.json"});
  std::vector<std::string> listed;
  ASSERT_TRUE(list_files(folder, [&](FolderEntry&& e) { listed.push_back(e.name); }));
  EXPECT_EQ(listed, std::vector<std::string>{"r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC.json"});
}

bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST_F(WindowsTest, RenameReplacesAnExistingFile) {
  const fs::path target = root_ / "module.json";
  ASSERT_TRUE(write_file(target, "old"));
  ASSERT_TRUE(write_file(root_ / "new", "new"));
  ASSERT_TRUE(rename_file(root_ / "new", target));
  EXPECT_EQ(*read_file(target), "new");
  EXPECT_FALSE(platform::exists(root_ / "new"));
  ASSERT_TRUE(write_file_atomically(target, "newer"));
  EXPECT_EQ(*read_file(target), "newer");
}

TEST_F(WindowsTest, RenameReplacesAFileThatIsOpen) {
  // Windows 10 replaces a target held open by a reader; Wine refuses it.
  if (under_wine()) GTEST_SKIP() << "Wine cannot rename over an open file";
  const fs::path target = root_ / "module.json";
  ASSERT_TRUE(write_file(target, "old"));
  ASSERT_TRUE(write_file(root_ / "new", "new"));
  auto reader = File::open_read(target);
  ASSERT_TRUE(reader) << reader.error();
  auto renamed = rename_file(root_ / "new", target);
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(*read_file(target), "new");
  std::string held;
  ASSERT_TRUE(reader->append_rest(held));
  EXPECT_EQ(held, "old");  // the reader keeps what it opened
}

// Where a rename cannot replace an open target (Wine, older systems), it waits out readers that
// share deletion, however long a busy machine keeps them, but not a holder that does not.
TEST_F(WindowsTest, RenameWaitsOutReadersButNotAHolderThatKeepsTheName) {
  const fs::path target = root_ / "meta.json", fresh = root_ / "meta.json.new";
  ASSERT_TRUE(write_file(target, "old"));
  ASSERT_TRUE(write_file(fresh, "new"));
  HANDLE reader = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  std::thread release([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    CloseHandle(reader);
  });
  auto renamed = rename_file(fresh, target);
  release.join();
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(*read_file(target), "new");

  ASSERT_TRUE(write_file(fresh, "newer"));
  HANDLE holder = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(rename_file(fresh, target));
  CloseHandle(holder);
  EXPECT_EQ(*read_file(target), "new");
  EXPECT_EQ(*read_file(fresh), "newer");
}

TEST_F(WindowsTest, AnOpenFileCanBeDeleted) {
  const fs::path path = root_ / "entry";
  ASSERT_TRUE(write_file(path, "cached"));
  auto open = File::open_read(path);
  ASSERT_TRUE(open);
  ASSERT_TRUE(remove_file(path));
  std::string held;
  ASSERT_TRUE(open->append_rest(held));
  EXPECT_EQ(held, "cached");
  ASSERT_TRUE(open->close());
  EXPECT_FALSE(platform::exists(path));
  EXPECT_FALSE(remove_file(path));
}

TEST_F(WindowsTest, ReadOnlyEntriesAreRemovedToo) {
  const fs::path tree = root_ / "module", save = tree / "save", slot = save / "slot1.sav", link = root_ / "a.lnk";
  ASSERT_TRUE(create_folders(save));
  ASSERT_TRUE(write_file(slot, "saved"));
  ASSERT_TRUE(write_file(link, "link"));
  for (const fs::path& p : {slot, save, link}) ASSERT_TRUE(SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_FALSE(DeleteFileW(slot.c_str()));  // what the removal has to get past
  EXPECT_TRUE(remove_tree(tree));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(remove_file(link));
  EXPECT_FALSE(fs::exists(link));
}

TEST(WindowsListing, OnlyNameSurrogatesArePassedOverAsLinks) {
  struct Case {
    const char* what;
    DWORD attributes, tag;
    bool listed;
  } cases[] = {
      {"file", FILE_ATTRIBUTE_ARCHIVE, 0, true},
      {"folder", FILE_ATTRIBUTE_DIRECTORY, 0, false},
      {"symbolic link", FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK, false},
      {"junction", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, IO_REPARSE_TAG_MOUNT_POINT, false},
      {"deduplicated file", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_DEDUP, true},
      {"cloud placeholder", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_OFFLINE, IO_REPARSE_TAG_CLOUD_6, true},
      // The field holds no tag unless the entry is a reparse point.
      {"file with a stray tag", FILE_ATTRIBUTE_NORMAL, IO_REPARSE_TAG_SYMLINK, true},
  };
  for (const auto& c : cases) EXPECT_EQ(win::is_listed_file(c.attributes, c.tag), c.listed) << c.what;
}

TEST_F(WindowsTest, TokensAreSealedForTheUserAndComeBackWhole) {
  const std::string token = std::string("t\xC3\xB6ken\0with nul", 16);
  auto sealed = protect_token(token);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_TRUE(is_protected_token(*sealed));
  EXPECT_EQ(sealed->find("ken"), std::string::npos);
  EXPECT_EQ(*unprotect_token(*sealed), token);
  EXPECT_NE(*protect_token(token), *sealed);  // a fresh blob each time
  EXPECT_EQ(*unprotect_token("plain-token"), "plain-token");
  // Cut short: the system cannot open it.
  const std::string damaged = sealed->substr(0, kProtectedPrefix.size() + (sealed->size() - kProtectedPrefix.size()) / 8 * 4);
  const std::string unreadable = "the module's token cannot be unprotected for this user";
  EXPECT_EQ(unprotect_token(damaged).error(), unreadable);
  EXPECT_EQ(unprotect_token(std::string(kProtectedPrefix) + "not base64!").error(), unreadable);
}

TEST_F(WindowsTest, ADetachedChildOutlivesItsParentWithItsEnvironmentFolderAndArguments) {
  const fs::path folder = root_ / utf8_path("work caf\xC3\xA9");
  ASSERT_TRUE(create_folders(folder));
  const fs::path out = root_ / "answer";
  ProcessSpec parent;
  parent.program = path_utf8(*program_path());
  parent.env = {{"TARVEL_OS_TEST_ROLE", "parent"},
                {"TARVEL_OS_TEST_OUT", path_utf8(out)},
                {"TARVEL_OS_TEST_FOLDER", path_utf8(folder)},
                {"tarvel_os_test_value", "caf\xC3\xA9"}};  // names are not case-sensitive
  SetEnvironmentVariableW(L"TARVEL_OS_TEST_VALUE", L"inherited, then replaced");
  auto started = spawn_process(parent);
  SetEnvironmentVariableW(L"TARVEL_OS_TEST_VALUE", nullptr);
  ASSERT_TRUE(started) << started.error();
  wait_until([&] { return platform::exists(out); });
  auto answer = read_file(out);
  ASSERT_TRUE(answer) << "the child never answered";
  EXPECT_EQ(*answer, path_utf8(folder) + "\ncaf\xC3\xA9\n[an argument][with \"quotes\" \\][]");
}

TEST_F(WindowsTest, AWholeCommandLineGoesToTheSystemsCmdAsItStands) {
  // The installer's form: cmd reads the rest by its own rules, so nothing is quoted again.
  ProcessSpec spec;
  spec.program = "cmd";
  spec.args = {"never", "used"};
  spec.windows_command_line = "cmd /C echo \"one two\" & echo three>answer.txt";
  spec.work_folder = path_utf8(root_);
  spec.detached = true;
  ASSERT_TRUE(spawn_process(spec));
  EXPECT_EQ(line_written_to(root_ / "answer.txt"), "three\r\n");
}

TEST_F(WindowsTest, AChildThatIsNotDetachedWritesToTheProgramsStandardOutput) {
  // The game engine's form: no flags, the program's own streams handed on, even when the
  // handle behind them was not made inheritable.
  const fs::path file = root_ / "stdout.txt";
  ProcessSpec spec;
  spec.program = "cmd";
  spec.args = {"/C", "echo", "streamed"};
  spec.work_folder = path_utf8(root_);
  auto r = spawn_writing_to(spec, file);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(line_written_to(file), "streamed\r\n");
}

TEST_F(WindowsTest, AChildGetsTheStandardStreamsAndNoOtherInheritableHandle) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE other = CreateEventW(&inheritable, TRUE, TRUE, nullptr);
  ASSERT_NE(other, nullptr);
  const fs::path file = root_ / "stdout.txt";
  const fs::path out = root_ / "handles";
  ProcessSpec spec;
  spec.program = path_utf8(*program_path());
  spec.env = {{"TARVEL_OS_TEST_ROLE", "streams"},
              {"TARVEL_OS_TEST_OUT", path_utf8(out)},
              {"TARVEL_OS_TEST_HANDLE", std::to_string(reinterpret_cast<std::uintptr_t>(other))}};
  auto r = spawn_writing_to(spec, file);
  ASSERT_TRUE(r) << r.error();
  wait_until([&] { return platform::exists(out); });
  CloseHandle(other);
  EXPECT_EQ(read_file(out).value_or("(no answer)"), "not reached\n");
  EXPECT_EQ(read_file(file).value_or(""), "streamed\n");
}

TEST_F(WindowsTest, AProgramThatCannotStartFailsWithTheSystemsText) {
  ProcessSpec spec;
  spec.program = path_utf8(root_ / "missing.exe");
  auto r = spawn_process(spec);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
}

// Far past the 2 MiB a program's threads reserve by default.
void use_stack() {
  volatile char big[6 << 20];
  for (std::size_t i = 0; i < sizeof big; i += 4096) big[i] = 1;
}

TEST_F(WindowsTest, ANewThreadHasTheStackItAskedFor) {
  bool ran = false;
  ASSERT_TRUE(run_on_new_thread("context", std::size_t{8} << 20, [&] {
    use_stack();
    ran = true;
  }));
  EXPECT_TRUE(ran);
}

TEST_F(WindowsTest, FoldersAreTheSystemsWithBackslashes) {
  auto program = program_path();
  ASSERT_TRUE(program) << program.error();
  EXPECT_TRUE(program->is_absolute());
  EXPECT_EQ(path_utf8(*program).find('/'), std::string::npos) << path_utf8(*program);
  EXPECT_EQ(program->filename(), "unit_os.exe");
  EXPECT_EQ(*program_folder(), program->parent_path());
  // The known folder, not APPDATA: a changed variable moves only the fall-back.
  auto roaming = roaming_folder();
  ASSERT_TRUE(roaming) << roaming.error();
  const std::wstring saved = _wgetenv(L"APPDATA") ? _wgetenv(L"APPDATA") : L"";
  SetEnvironmentVariableW(L"APPDATA", (root_.wstring() + L"\\elsewhere").c_str());
  EXPECT_EQ(*roaming_folder(), *roaming);
  EXPECT_EQ(*environment_data_home(), root_ / "elsewhere");
  EXPECT_EQ(*roaming_app_folder(), *roaming / "app.tarvel");
  SetEnvironmentVariableW(L"APPDATA", nullptr);
  EXPECT_FALSE(environment_data_home());
  SetEnvironmentVariableW(L"APPDATA", saved.c_str());
  EXPECT_EQ(*roaming, fs::path(saved));
}

}  // namespace
}  // namespace tarvel::platform
#endif
